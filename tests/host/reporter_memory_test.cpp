// What is in memory between Send and the store: it leaves within a second, and never grows beyond its limits.
#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "host/kit/memory_meter.h"
#include "host/queue/queue_service.h"
#include "host/queue/store_folder.h"
#include "tests/common/waiting.h"
#include "tests/host/reporter_test_tools.h"

namespace veld_report {
namespace {

class Memory : public ReporterTest {};

// The first cycle lasts longer than any of this takes: a request for each record, and a second for each
// request.
TEST_F(Memory, RecordsReachTheStoreWhileACycleSends) {
  tests::ScriptedServer slow(tests::ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n",
                                                  tests::ScriptedReply::endless, milliseconds(50)});
  ReporterOptions options = Options({{slow.Url()}});
  options.packetLimit = 1;
  Reporter reporter(options);
  int count = 50;
  for (int i = 0; i < count; ++i) reporter.SendJson(R"({"n":1})");
  EXPECT_TRUE(reporter.FlushToStore(seconds(60)));
  // The store seen from beside is what would be left if this process were killed.
  const auto beside = host::QueueService::Open({.folder = Path("store"), .inspectOnly = true});
  const auto stored = [&] { return beside->Ledgers().begin()->second.accepted.items; };
  EXPECT_EQ(stored(), count);
  ASSERT_TRUE(slow.WaitForRequests(1));
  while (++count <= 52) {
    reporter.SendJson(R"({"n":1})");
    EXPECT_TRUE(tests::Eventually([&] { return stored() == count; }));
  }
  EXPECT_LT(slow.Requests().size(), 50u) << "not before the end of the cycle";
}

// Even if no timer is armed for one.
TEST_F(Memory, FullMemoryStartsADrain) {
  constexpr std::uint64_t limit = 10;
  tests::ScriptedServer silent(NeverAnswers);
  host::HostKitOptions options;
  options.modulePath = VELD_MODULE_PATH;
  options.queues.folder = Path("store");
  options.settings.endpoints = {{.url = silent.Url()}};
  host::HostKit kit(options);
  host::MemoryMeter meter(kit, limit);
  meter.Add(limit);
  EXPECT_FALSE(meter.HasRoom());
  ASSERT_TRUE(kit.Drains().WaitForDrain(0, steady_clock::now() + seconds(100)));
  EXPECT_TRUE(meter.HasRoom());
}

TEST_F(Memory, IsLimitedInRecordsAndInBytes) {
  const struct {
    std::uint64_t records, bytes;
    std::size_t size;  // of a record
    std::uint64_t inMemory;
  } cases[] = {{50, 0, 10, 50}, {0, 1 << 20, 100'000, 11}, {100'000, 1 << 20, 100'000, 11}};
  for (const auto& each : cases) {
    SCOPED_TRACE(&each - cases);
    ReporterOptions options = Options({{"http://127.0.0.1:1"}}, "store" + std::to_string(&each - cases));
    options.sendingAllowed = false;
    options.memoryLimitRecords = each.records;
    options.memoryLimitBytes = each.bytes;
    Reporter reporter(options);
    const RecordBuilder record = RecordBuilder().Add("text", std::string(each.size, 'x'));
    // The producer is faster than any disk.
    ASSERT_TRUE(tests::Eventually([&] {
      for (int i = 0; i < 100; ++i) {
        if (reporter.TrySend(record) == zel::eOutOfSpace) return true;
      }
      return false;
    }));
    EXPECT_LE(reporter.Stats().inMemory, each.inMemory);
    EXPECT_TRUE(tests::Eventually([&] { return reporter.TrySend(record) == zel::sOk; }));
  }
}

TEST_F(Memory, RecordThatFitsInNoQueuePushesNothingOut) {
  ReporterOptions options = Options({{"http://127.0.0.1:1"}});
  options.sendingAllowed = false;
  options.storeLimitBytes = 50 << 10;
  Reporter reporter(options);
  const RecordBuilder large = RecordBuilder().Add("text", std::string(5000, 'x'));
  for (int i = 0; i < 5; ++i) reporter.Send(RecordBuilder().Add("n", i));
  ASSERT_TRUE(reporter.FlushToStore(seconds(100)));
  EXPECT_EQ(reporter.TrySend(RecordBuilder().Add("text", std::string(50 << 10, 'x'))), zel::eInvalidArgument);
  reporter.Send(large);  // is still in memory when the limit drops
  reporter.SetSettings({.endpoints = options.endpoints, .queueLimitKb = 1});
  std::string why;
  EXPECT_EQ(reporter.TrySendJson(large.Text(), {}, &why), zel::eInvalidArgument);
  EXPECT_THAT(why, testing::StartsWith("the record has 5011 bytes, more than a queue can hold; raise"));
  ASSERT_TRUE(reporter.FlushToStore(seconds(100)));
  EXPECT_EQ(reporter.Stats().total,
            (QueueLedger{.accepted = {6, 5046}, .rejected = {1, 5011}, .waiting = {5, 35}}));
}

TEST_F(Memory, EveryLossIsHeardOnceWithItsUrlAndReason) {
  std::mutex mutex;  // guards the two below
  std::map<std::string, std::map<LossReason, ItemCount>> heard;
  int calls = 0;
  const auto begin = steady_clock::now();
  ReporterOptions options = Options({{"http://user:secret@127.0.0.1:1/a"}});
  options.sendingAllowed = false;
  options.queueLimitKb = 8;
  options.lossListener = [&](const Loss& loss) {
    const std::lock_guard lock(mutex);
    heard[loss.url][loss.reason] += loss.count;
    ++calls;
  };
  const std::string url = "http://127.0.0.1:1/a";
  {
    Reporter reporter(options);
    for (int i = 0; i < 200; ++i) reporter.Send(RecordBuilder().Add("text", std::string(100, 'x')));
    reporter.Send(RecordBuilder().Add("text", std::string(5000, 'x')));
    Settings smaller{.endpoints = options.endpoints, .queueLimitKb = 4};
    reporter.SetSettings(smaller);
    ASSERT_TRUE(reporter.FlushToStore(seconds(100)));
    const QueueLedger ledger = reporter.Stats().total;
    ASSERT_GT(ledger.evicted.items, 100);
    EXPECT_TRUE(tests::Eventually([&] {
      const std::lock_guard lock(mutex);
      return heard[url][LossReason::evicted] == ledger.evicted &&
             heard[url][LossReason::rejected] == ledger.rejected;
    }));
    smaller.endpoints[0].url = "http://127.0.0.1:1/b";
    reporter.SetSettings(smaller);
    ASSERT_TRUE(reporter.FlushToStore(seconds(100)));
    reporter.Close(seconds(60));
    EXPECT_EQ(heard[url][LossReason::removed], ledger.waiting);
    // Of each reason once a second, and once at either end.
    EXPECT_LE(calls, 3 * (2 + (steady_clock::now() - begin) / seconds(1)));
  }
  std::ofstream(host::StoreFilePath(options.store, host::defaultDomain)) << std::string(9000, 'x');
  Reporter(options).Close(seconds(60));
  EXPECT_TRUE(heard[""].contains(LossReason::damaged));
  EXPECT_EQ(heard.size(), 2u) << "and nothing else";
}

// The queue of the first endpoint fills as fast as it is delivered.
TEST_F(Memory, FloodForOneEndpointHoldsUpNoOther) {
  const auto busy = Serve("busy");
  const auto quiet = Serve("quiet");
  ReporterOptions options = Options({{busy->Url(), "busy"}, {quiet->Url(), "quiet"}});
  options.queueLimitKb = 64;  // a visit takes long enough with what waits already
  Reporter reporter(options);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    while (!stop) {
      if (reporter.TrySendJson(R"({"n":1})", "busy") != zel::sOk) std::this_thread::yield();
    }
  });
  for (std::uint64_t count = 1; count <= 2; ++count) {
    while (reporter.TrySendJson(R"({"n":1})", "quiet") != zel::sOk) std::this_thread::yield();
    EXPECT_TRUE(tests::Eventually([&] { return quiet->StoredItems() == count; }));
  }
  stop = true;
  producer.join();
}

}  // namespace
}  // namespace veld_report
