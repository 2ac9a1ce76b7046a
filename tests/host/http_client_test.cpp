#include "host/http/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "host/base/redact.h"
#include "host/http/http_outcome.h"
#include "tests/host/fake_resolver.h"
#include "tests/host/http_contract.h"

namespace veld_report::tests {
namespace {

using host::HttpClientFactory;
using host::HttpClientOptions;

// What the machine says of proxies is no business of these tests.
HttpClientOptions Direct() {
  HttpClientOptions options;
  options.proxy = "";
  return options;
}

zel::Ref<network_services::IHttpClientFactory> MakeDirect() { return CreateHttpClientFactory(Direct()); }

INSTANTIATE_TEST_SUITE_P(HttpClient, HttpContract, testing::Values(HttpMaker{"libcurl", MakeDirect}));

struct Kit {
  explicit Kit(const HttpClientOptions& options = Direct())
      : factory(CreateHttpClientFactory(options)), client(factory.Get()) {}
  zel::Ref<HttpClientFactory> factory;
  ClientUnderTest client;
};

TEST(HttpClientLimits, TheTotalLimitEndsWhatAServerDragsOut) {
  HttpClientOptions options = Direct();
  options.totalTimeoutMs = 300;
  Kit kit(options);
  const ScriptedReply replies[] = {
      {"", ScriptedReply::never},
      {"HTTP/1.1 200 OK\r\nX: ", ScriptedReply::endless, std::chrono::milliseconds(5)},
      {"HTTP/1.1 200 OK\r\n\r\n", ScriptedReply::endless, std::chrono::milliseconds(5)}};
  for (const ScriptedReply& reply : replies) {
    ScriptedServer server([&](const auto&) { return reply; });
    const auto call = kit.client.Send(server.Url());
    EXPECT_EQ(call.callback->Code(), zel::eOperationTimeout) << reply.bytes;
  }
}

TEST(HttpClientLimits, AnAnswerWithoutEndIsCutOff) {
  HttpClientOptions options = Direct();
  options.answerLimitBytes = 1000;
  Kit kit(options);
  ScriptedServer flood([&](const auto&) {
    return ScriptedReply{"HTTP/1.1 200 OK\r\n\r\n" + std::string(2000, 'x'), ScriptedReply::close};
  });
  EXPECT_EQ(kit.client.Send(flood.Url()).callback->Code(), zel::eInvalidResult);
  EXPECT_THAT(kit.factory->States()[0].lastError, testing::HasSubstr("longer than 1000 bytes"));
}

TEST(HttpClientLimits, LimitsOfZeroAreRefused) {
  HttpClientOptions options = Direct();
  options.totalTimeoutMs = 0;
  EXPECT_THROW(CreateHttpClientFactory(options), std::invalid_argument);
}

TEST(HttpClientCodes, FailuresHaveTheirCodesAndTheStateTellsWhy) {
  Kit kit;
  ScriptedServer closing([](const auto&) { return ScriptedReply{"", ScriptedReply::close}; });
  ScriptedServer other([](const auto&) { return ScriptedReply{"220 mail\r\n", ScriptedReply::close}; });
  ScriptedServer refusing([](const auto&) { return ScriptedReply::Status(404); });
  const struct {
    std::string url;
    zel::ResultCode code;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", host::eMediaError, "Failed to connect"},
      {"http://nowhere.test/", zel::eNotFound, "resolve host"},
      {closing.Url(), host::eMediaError, "Empty reply"},
      {other.Url(), zel::eInvalidResult, "HTTP/0.9"},
      {"gopher://127.0.0.1/", zel::eInvalidArgument, "http or https"},
      {refusing.Url(), zel::sOk, "status 404"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(kit.client.Send(each.url).callback->Code(), each.code) << each.url;
    bool found = false;
    for (const host::HttpClientState& state : kit.factory->States()) {
      if (state.url != each.url) continue;
      found = true;
      EXPECT_THAT(state.lastError, testing::HasSubstr(each.error));
    }
    EXPECT_TRUE(found) << each.url;
  }
}

TEST(HttpClientNames, AResolverThatHangsHoldsNothingUp) {
  Kit kit;
  ScriptedServer server([](const auto&) { return ScriptedReply::Status(200); });
  const HangingResolver resolver;
  const auto cancelled = kit.client.Start("http://hangs.test/");
  const auto left = kit.client.Start("http://hangs.test/");
  ASSERT_TRUE(resolver.WaitForCalls(2));
  cancelled.handle->Cancel();
  EXPECT_EQ(cancelled.handle->Wait(20000), zel::eOperationCancelled);
  EXPECT_EQ(kit.client.Send(server.Url()).callback->Status(), 200);
  kit.client.client.Reset();
  EXPECT_EQ(left.handle->Wait(0), zel::eOperationCancelled);
}

TEST(HttpClientNames, TheNextAddressIsTakenWhereTheFirstRefuses) {
  Kit kit;
  ScriptedServer server([](const auto&) { return ScriptedReply::Status(200); });
  // The name has ::1 and 127.0.0.1; the server listens on the second alone.
  const auto call = kit.client.Send("http://two-addresses.test:" + std::to_string(server.Port()) + "/");
  EXPECT_EQ(call.callback->Status(), 200);
}

TEST(HttpClientNames, AddressesOfTheOptionsGoFirst) {
  HttpClientOptions options = Direct();
  ScriptedServer server([](const auto&) { return ScriptedReply::Status(200); });
  options.resolve = {"stats.example.test:" + std::to_string(server.Port()) + ":127.0.0.1"};
  Kit kit(options);
  const auto call = kit.client.Send("http://stats.example.test:" + std::to_string(server.Port()) + "/");
  EXPECT_EQ(call.callback->Status(), 200);
}

TEST(HttpClientNames, Ipv6) {
  std::unique_ptr<ScriptedServer> server;
  try {
    server = std::make_unique<ScriptedServer>([](const auto&) { return ScriptedReply::Status(200); },
                                              ScriptedServer::Options{.ipv6 = true, .tls = nullptr});
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "this machine has no ::1";
  }
  Kit kit;
  EXPECT_EQ(kit.client.Send(server->Url()).callback->Status(), 200);
}

TEST(HttpClientBody, AFailingReadEndsTheRequestWithItsCode) {
  Kit kit;
  ScriptedServer server([](const auto&) { return ScriptedReply::Status(200); });
  const auto body = host::MakeObject<TextBody>("text");
  body->failsWith = zel::eInvalidState;
  const auto call = kit.client.Start(server.Url(), body);
  EXPECT_EQ(call.handle->Wait(20000), zel::eInvalidState);
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(HttpClientBody, ThatEndsEarlyFailsAtOnceInsteadOfWaitingForTheServer) {
  Kit kit;
  ScriptedServer server([](const auto&) { return ScriptedReply::Status(200); });
  const auto body = host::MakeObject<TextBody>("text");
  body->sizeBeyondText = 5;
  const auto call = kit.client.Start(server.Url(), body);
  EXPECT_EQ(call.handle->Wait(20000), zel::eUnexpected);
  EXPECT_EQ(server.Requests().size(), 0u);
}

// The server closes a kept connection at the very moment of the next request: libcurl sends it again on a
// fresh one, from the start of the body.
TEST(HttpClientBody, IsSentFromTheStartWhenAKeptConnectionBroke) {
  Kit kit;
  ScriptedServer server([](const ScriptedRequest& request) {
    return request.body == "second" && request.connection == 1 ? ScriptedReply{"", ScriptedReply::close}
                                                               : ScriptedReply::Status(200);
  });
  kit.client.Send(server.Url());
  const auto call = kit.client.Start(server.Url(), {}, "second");
  EXPECT_EQ(call.handle->Wait(20000), zel::sOk);
  ASSERT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Requests()[2].body, "second");
}

TEST(WithoutCredentials, TakesUserAndPasswordOutOfEveryUrlOfAText) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {{"no url at all", "no url at all"},
               {"me@example.test", "me@example.test"},
               {"http://a.test/x?y=z@w", "http://a.test/x?y=z@w"},
               {"http://me@a.test:8/", "http://a.test:8/"},
               {"to https://me:p@ss@[::1]/ and http://u:p@b", "to https://[::1]/ and http://b"},
               {"http://me:pw@a.test and you@b.test", "http://a.test and you@b.test"},
               {"http://", "http://"}};
  for (const auto& each : cases) EXPECT_EQ(host::WithoutCredentials(each.text), each.expected);
}

// Keeps the lines.
class RecordingTracer final : public host::HostObject<zel::ITracer> {
 public:
  zel::ResultCode AcquireBuffer(std::uint32_t, char** buffer, std::uint64_t size) override {
    *buffer = new char[size];
    return zel::sOk;
  }
  zel::ResultCode CommitBuffer(char* buffer, std::uint64_t length) override {
    const std::unique_ptr<char[]> owner(buffer);
    const std::lock_guard lock(mutex_);
    lines_.emplace_back(buffer, length);
    return zel::sOk;
  }
  std::vector<std::string> Lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(HttpClientTrace, SaysWhatFailedAndNothingSecret) {
  const auto tracer = host::MakeObject<RecordingTracer>();
  HttpClientOptions options;
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  options.proxy = "http://proxyuser:secret@" + closed;
  options.tracer = tracer;
  Kit kit(options);
  const std::string url = "http://user:secret@stats.test/v1";
  EXPECT_EQ(kit.client.Start(url, {}, "secret body").handle->Wait(20000), host::eMediaError);
  EXPECT_EQ(kit.client.Start("gopher://user:secret@stats.test/").handle->Wait(20000), zel::eInvalidArgument);
  kit.factory->AnnounceUrls({"https://user:secret@stats.test/v1"});
  EXPECT_EQ(kit.client.SetCertificates({{zel::string("secret key")}}), zel::eInvalidArgument);

  const std::vector<std::string> lines = tracer->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], testing::StartsWith("veld_host\tHttp: request to http://stats.test/v1 failed: "));
  EXPECT_THAT(lines[2],
              testing::StartsWith("veld_host\tHttp: certificates refused: https://stats.test/v1: certi"));
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  for (const host::HttpClientState& state : kit.factory->States()) all += state.url + " " + state.lastError;
  EXPECT_THAT(all, testing::Not(testing::HasSubstr("secret")));
  EXPECT_THAT(all, testing::Not(testing::HasSubstr("user")));
}

TEST(HttpClientHeaders, NoneCanBeSmuggledIn) {
  Kit kit;
  ScriptedServer server([](const auto&) { return ScriptedReply::Status(200); });
  network_services::HttpRequestOptions options;
  options.headers.push_back({zel::string("X"), zel::string("a\r\nEvil: b")});
  const auto callback = host::MakeObject<RecordingCallback>();
  const auto body = host::MakeObject<TextBody>("");
  const std::uint32_t kind = 1;
  zel::Ref<network_services::IHttpRequestHandle> handle;
  ASSERT_EQ(kit.client.client->MakeRequestAsync(host::ToWide(server.Url()), options, &kind, body.Get(),
                                                nullptr, callback.Get(), handle.Out()),
            zel::sOk);
  EXPECT_EQ(handle->Wait(20000), zel::eInvalidArgument);
  EXPECT_EQ(server.Requests().size(), 0u);
}

}  // namespace
}  // namespace veld_report::tests
