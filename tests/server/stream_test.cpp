// The url of a stream, and the messages in one. tests/cluster tries them with brokers.
#include <gmock/gmock.h>

#include <stdexcept>

#include "server/stream_message.h"
#include "server/stream_url.h"

namespace veld_report::server {
namespace {

using testing::HasSubstr;

TEST(StreamUrl, AllOptionsAreRead) {
  const StreamUrl url = ReadStreamUrl(
      "nats://me:p%40w@one:4222,[::1]:4223/in?replicas=3&duplicates=60&partitions=2&tls=/a%26b");
  EXPECT_THAT(url.brokers, testing::ElementsAre("one:4222", "[::1]:4223"));
  EXPECT_EQ(url.user + " " + url.password, "me p@w");
  EXPECT_THAT(url.Streams(), testing::ElementsAre("in-1", "in-2"));
  EXPECT_EQ(url.replicas, 3u);
  EXPECT_EQ(url.duplicates.count(), 60);
  EXPECT_EQ(url.authorities, "/a&b");
  EXPECT_EQ(url.Name(), "nats://one:4222,[::1]:4223/in");
}

TEST(StreamUrl, AWrongOneIsRefusedWithItsReason) {
  for (const auto& [url, sentence] : std::vector<std::pair<const char*, const char*>>{
           {"nats://one/in", "expected HOST:PORT in place of \"one\""},
           {"nats://one:4222,,two:4222/in", "in place of \"\""},
           {"nats://one:0/in", "\"one:0\""},
           {"nats://::1:4222/in", "\"::1:4222\""},
           {"nats://one:4222", "the name of a stream"},
           {"nats://one:4222/a.b", "the name of a stream"},
           {"nats://me:p%4@one:4222/in", "two hexadecimal digits"},
           {"nats://me:p@w@one:4222/in", "%2F and %40"},
           {"nats://me:p/w@one:4222/in", "%2F and %40"},
           {"nats://one:4222/in?replicas=6", "from 1 to 5 for replicas in place of \"6\""},
           {"nats://one:4222/in?duplicates=", "from 1 to 86400 for duplicates"},
           {"nats://one:4222/in?tls=", "for tls"},
           {"nats://one:4222/in?speed=1", "there is no option \"speed\""}}) {
    try {
      ReadStreamUrl(url);
      ADD_FAILURE() << url;
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), HasSubstr(sentence)) << url;
    }
  }
}

// The client library's messages need it opened, which a connection does.
class StreamMessage : public testing::Test {
 protected:
  static void SetUpTestSuite() { nats_Open(-1); }
  static void TearDownTestSuite() { nats_CloseAndWait(0); }
};

const SinkPacket whole{"host/in", "/in", "k\n%\xc3\xa9",
                       std::chrono::system_clock::from_time_t(1'774'950'067) + std::chrono::milliseconds(9),
                       "{\"recordId\":\"a\"}\n{\"recordId\":\"b\"}\n"};

TEST_F(StreamMessage, APacketIsReadBackAsItWas) {
  const NatsMessage message = MakeMessage("in.00", "id", whole);
  ReceivedPacket received;
  ReadMessage(message.get(), &received);
  EXPECT_EQ(received.problem, "");
  const SinkPacket& packet = received.packet;
  EXPECT_EQ(packet.url, whole.url);
  EXPECT_EQ(packet.urlPath, whole.urlPath);
  EXPECT_EQ(packet.keyName, whole.keyName);
  EXPECT_EQ(packet.received, whole.received);
  EXPECT_EQ(packet.lines, whole.lines);
}

TEST_F(StreamMessage, WhatIsNoPacketIsRecognised) {
  for (const char* const lines : {"", "{}", "\n", "{}\n\n", "{}{}\n", "1,2\n", "{]\n", "\"\xff\"\n"}) {
    SinkPacket packet = whole;
    packet.lines = lines;
    ReceivedPacket received;
    ReadMessage(MakeMessage("in.00", "id", packet).get(), &received);
    EXPECT_NE(received.problem, "") << lines;
  }
  const std::vector<std::pair<const char*, const char*>> headers = {
      {"Report-Format", "2"},
      {"Report-Key", "%FF"},
      {"Report-Key", "%00"},
      {"Report-Time", "2026-03-31"},
      {"Report-Time", "2026-02-30T09:41:07.123Z"},
      {"Report-Time", "2026-03-31T25:41:07.123Z"},
      {"Report-Time", "2026-03-31T+9:41:07.123Z"},
      {"Report-Time", "9999-03-31T09:41:07.123Z"}};
  for (const auto& [name, value] : headers) {
    const NatsMessage message = MakeMessage("in.00", "id", whole);
    natsMsgHeader_Set(message.get(), name, value);
    ReceivedPacket received;
    ReadMessage(message.get(), &received);
    EXPECT_NE(received.problem, "") << name << value;
  }
}

// The stream drops a packet whose id it knows. So a repeated one must have the same, and two clients that
// happen to send equal records without ids must not.
TEST_F(StreamMessage, OnlyRecordsWithIdsCanBeRecognised) {
  std::size_t count = 0;
  SinkPacket later = whole;
  later.received += std::chrono::hours(1);
  EXPECT_EQ(PacketId(whole, &count), PacketId(later, &count));
  EXPECT_EQ(count, 2u);
  later.urlPath = "/other";
  later.url = "host/other";
  EXPECT_NE(PacketId(whole, &count), PacketId(later, &count));
  later.lines = "{\"recordId\":\"a\"}\n{}\n";
  EXPECT_NE(PacketId(later, &count), PacketId(later, &count));
}

}  // namespace
}  // namespace veld_report::server
