#include "host/http/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "host/base/redact.h"
#include "host/http/http_outcome.h"
#include "host/http/proxy.h"
#include "host/services/line_tracer.h"
#include "tests/host/fake_resolver.h"
#include "tests/host/http_contract.h"

namespace veld_report::tests {
namespace {

using host::HttpClientOptions;

zel::Ref<network_services::IHttpClientFactory> MakeDirect() { return CreateHttpClientFactory(Direct()); }

INSTANTIATE_TEST_SUITE_P(HttpClient, HttpContract, testing::Values(MakeDirect));

TEST(HttpClient, TheTotalLimitEndsWhatAServerDragsOut) {
  HttpClientOptions options = Direct();
  options.totalTimeoutMs = 300;
  const HttpKit kit(options);
  const ScriptedReply replies[] = {
      {"", ScriptedReply::never},
      {"HTTP/1.1 200 OK\r\nX: ", ScriptedReply::endless, std::chrono::milliseconds(5)},
      {"HTTP/1.1 200 OK\r\n\r\n", ScriptedReply::endless, std::chrono::milliseconds(5)}};
  for (const ScriptedReply& reply : replies) {
    ScriptedServer server(reply);
    EXPECT_EQ(kit.client.Send(server.Url())->code, zel::eOperationTimeout) << reply.bytes;
  }
}

TEST(HttpClient, FailuresHaveTheirCodesAndTheStateSaysWhy) {
  HttpClientOptions options = Direct();
  options.answerLimitBytes = 1000;
  const HttpKit kit(options);
  ScriptedServer closing(ScriptedReply{"", ScriptedReply::close});
  ScriptedServer other(ScriptedReply{"220 mail\r\n", ScriptedReply::close});
  ScriptedServer refusing(ScriptedReply::Status(404));
  ScriptedServer flood(
      ScriptedReply{"HTTP/1.1 200 OK\r\n\r\n" + std::string(2000, 'x'), ScriptedReply::close});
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
      {flood.Url(), zel::eInvalidResult, "longer than 1000 bytes"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(kit.client.Send(each.url)->code, each.code) << each.url;
    std::string error;
    for (const host::HttpClientState& state : kit.factory->States()) {
      if (state.url == each.url) error = state.lastError;
    }
    EXPECT_THAT(error, testing::HasSubstr(each.error));
  }
}

TEST(HttpClient, AResolverThatHangsHoldsNothingUp) {
  HttpKit kit;
  ScriptedServer server(ScriptedReply::Status(200));
  const HangingResolver resolver;
  const auto cancelled = kit.client.Start("http://hangs.test/");
  const auto left = kit.client.Start("http://hangs.test/");
  ASSERT_TRUE(resolver.WaitForCalls(2));
  cancelled.handle->Cancel();
  EXPECT_EQ(cancelled.Wait(), zel::eOperationCancelled);
  EXPECT_EQ(kit.client.Send(server.Url())->status, 200);
  kit.client.client.Reset();
  EXPECT_EQ(left.handle->Wait(0), zel::eOperationCancelled);
}

TEST(HttpClient, ABadBodyOrHeaderEndsTheRequestBeforeTheServer) {
  HttpKit kit;
  ScriptedServer server(ScriptedReply::Status(200));
  const auto failing = host::MakeObject<TextBody>("text");
  failing->readCode = zel::eInvalidState;
  EXPECT_EQ(kit.client.Start(server.Url(), failing).Wait(), zel::eInvalidState);
  const auto endingEarly = host::MakeObject<TextBody>("text");
  endingEarly->sizeBeyondText = 5;
  EXPECT_EQ(kit.client.Start(server.Url(), endingEarly).Wait(), zel::eUnexpected);
  kit.client.contentType = "a\r\nEvil: b";
  EXPECT_EQ(kit.client.Start(server.Url()).Wait(), zel::eInvalidArgument);
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(HttpClient, ASecondAddressIsTriedIfTheFirstDoesNotAnswer) {
  ScriptedServer server(ScriptedReply::Status(200));
  HttpClientOptions options = Direct();
  options.resolve = {"two.test:" + std::to_string(server.Port()) + ":127.0.0.2,127.0.0.1"};
  EXPECT_EQ(HttpKit(options).client.Send(server.Url("/", "two.test"))->status, 200);
}

// The server closes a kept connection at the very moment of the next request: libcurl sends it again on a
// fresh one, from the start of the body.
TEST(HttpClient, ABodyIsSentFromTheStartWhenAKeptConnectionBroke) {
  const HttpKit kit;
  int requests = 0;
  ScriptedServer server([&](const auto&) {
    return ++requests == 2 ? ScriptedReply{"", ScriptedReply::close} : ScriptedReply::Status(200);
  });
  kit.client.Send(server.Url());
  EXPECT_EQ(kit.client.Start(server.Url(), {}, "second").Wait(), zel::sOk);
  ASSERT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Requests()[2].body, "second");
  EXPECT_EQ(server.Connections(), 2) << "the first one wasn't kept";
}

TEST(WithoutCredentials, TakesUserAndPasswordOutOfEveryUrlOfAText) {
  const std::pair<const char*, const char*> cases[] = {
      {"no url at all, me@example.test", "no url at all, me@example.test"},
      {"http://a.test/x?y=z@w", "http://a.test/x?y=z@w"},
      {"to https://me:p@ss@[::1]/ and http://u:p@b", "to https://[::1]/ and http://b"},
      {"http://me:pw@a.test and you@b.test", "http://a.test and you@b.test"},
      {"http://", "http://"}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(host::WithoutCredentials(text), expected);
}

TEST(HttpClient, TheTraceSaysWhatFailedAndNothingSecret) {
  std::vector<std::string> lines;
  HttpClientOptions options;
  options.proxy = "http://proxyuser:secret@127.0.0.1:" + std::to_string(ClosedPort());
  options.tracer = host::MakeObject<host::LineTracer>(
      host::LineTracerOptions{.sink = [&](std::string_view line) { lines.emplace_back(line); }});
  const HttpKit kit(options);
  const std::string url = "http://user:secret@stats.test/v1";
  EXPECT_EQ(kit.client.Start(url, {}, "secret body").Wait(), host::eMediaError);
  EXPECT_EQ(kit.client.Start("gopher://user:secret@stats.test/").Wait(), zel::eInvalidArgument);
  kit.factory->AnnounceUrls({"https://user:secret@stats.test/v1"});
  EXPECT_EQ(kit.client.SetCertificates({{"secret key"}}), zel::eInvalidArgument);

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], testing::HasSubstr("veld_host\tHttp: request to http://stats.test/v1 failed: "));
  EXPECT_THAT(lines[2],
              testing::HasSubstr("veld_host\tHttp: certificates refused: https://stats.test/v1: certi"));
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  for (const host::HttpClientState& state : kit.factory->States()) all += state.url + " " + state.lastError;
  EXPECT_THAT(all, testing::Not(testing::HasSubstr("secret")));
  EXPECT_THAT(all, testing::Not(testing::HasSubstr("user")));
}

TEST(ProxySettings, ComeFromTheOptionsOrElseTheEnvironment) {
  const struct {
    std::map<std::string, const char*> environment;
    std::optional<std::string> option;
    std::string forHttp;
    std::string forHttps;
  } cases[] = {
      {{}, {}, "", ""},
      {{{"http_proxy", "h"}, {"https_proxy", "s"}}, {}, "h", "s"},
      {{{"HTTP_PROXY", "h"}, {"HTTPS_PROXY", "s"}}, {}, "", "s"},
      {{{"all_proxy", "a"}, {"http_proxy", "h"}}, {}, "h", "a"},
      {{{"ALL_PROXY", "A"}, {"https_proxy", ""}}, {}, "A", "A"},
      {{{"http_proxy", "h"}, {"https_proxy", "s"}}, "", "", ""},
      {{{"http_proxy", "h"}}, "o", "o", "o"},
  };
  for (const auto& each : cases) {
    HttpClientOptions options;
    options.proxy = each.option;
    const host::ProxySettings settings = ReadProxySettings(options, [&](const char* name) -> const char* {
      const auto found = each.environment.find(name);
      return found == each.environment.end() ? nullptr : found->second;
    });
    EXPECT_EQ(settings.For("http"), each.forHttp);
    EXPECT_EQ(settings.For("https"), each.forHttps);
  }
}

TEST(HttpClientProxy, GetsTheWholeUrlAndCredentialsUnlessHostIsExempt) {
  ScriptedServer proxy(ScriptedReply::Status(200));
  ScriptedServer server(ScriptedReply::Status(204));
  HttpClientOptions options;
  options.proxy = "http://me:pw@127.0.0.1:" + std::to_string(proxy.Port());
  options.noProxy = "elsewhere.test,127.0.0.1";
  const HttpKit kit(options);
  EXPECT_EQ(kit.client.Send(server.Url())->status, 204);
  EXPECT_EQ(kit.client.Send("http://stats.test/v1")->status, 200);
  const std::string head = proxy.Requests().at(0).head;
  EXPECT_THAT(head, testing::StartsWith("POST http://stats.test/v1 HTTP/1.1\r\n"));
  EXPECT_THAT(head, testing::HasSubstr("\r\nProxy-Authorization: Basic bWU6cHc=\r\n"));
}

TEST(HttpClientProxy, ARefusedTunnelIsAFailureAndNoAnswerOfTheServer) {
  ScriptedServer refusing(ScriptedReply::Status(407));
  HttpClientOptions options;
  options.proxy = refusing.Url();
  EXPECT_EQ(HttpKit(options).client.Send("https://stats.test/v1")->code, host::eMediaError);
  EXPECT_THAT(refusing.Requests().at(0).head, testing::StartsWith("CONNECT stats.test:443 HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace veld_report::tests
