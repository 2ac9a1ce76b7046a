#include "host/http/http_client.h"

#include <gmock/gmock.h>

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

TEST(HttpClient, FailuresHaveTheirCodesAndTheStateSaysWhy) {
  HttpClientOptions options = Direct();
  options.answerLimitBytes = 1000;
  const HttpKit patient(options);
  options.stallTimeoutMs = 200;
  options.stallBytesPerSecond = 10;
  const HttpKit stalling(options);
  options.stallTimeoutMs = 4000;
  options.totalTimeoutMs = 5000;
  const HttpKit limited(options);
  const auto expect = [](const HttpKit& kit, const std::string& url, zel::ResultCode code,
                         const char* error) {
    EXPECT_EQ(kit.client.Send(url)->code, code) << url;
    EXPECT_THAT(kit.factory->StateOf(url).value_or(host::HttpClientState()).lastError,
                testing::HasSubstr(error));
  };
  expect(patient, "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", host::eMediaError,
         "Failed to connect");
  expect(patient, "http://nowhere.test/", zel::eNotFound, "resolve host");
  expect(patient, "gopher://127.0.0.1/", zel::eInvalidArgument, "http or https");
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::chrono::milliseconds pause(5);
  const struct {
    const HttpKit& kit;
    ScriptedReply reply;
    zel::ResultCode code;
    const char* error;
  } cases[] = {
      {patient, {"", ScriptedReply::close}, host::eMediaError, "Empty reply"},
      {patient, {"220 mail\r\n", ScriptedReply::close}, zel::eInvalidResult, "HTTP/0.9"},
      {patient, ScriptedReply::Status(404), zel::sOk, "status 404"},
      {patient,
       {head + "\r\n" + std::string(2000, 'x'), ScriptedReply::close},
       zel::eInvalidResult,
       "longer than 1000 bytes"},
      {stalling,
       {"", ScriptedReply::never},
       zel::eOperationTimeout,
       "fewer than 10 bytes a second in 200 ms"},
      // A total limit that isn't far larger would cut off a large packet on a slow link again and again.
      {stalling,
       {head + "X: ", ScriptedReply::endless, pause},
       zel::eOperationTimeout,
       "fewer than 10 bytes a second"},
      // What comes at once is progress enough for the one look before the total limit.
      {limited,
       {head + "\r\n" + std::string(100, 'x'), ScriptedReply::endless, std::chrono::milliseconds(50)},
       zel::eOperationTimeout,
       "timed out after 5"}};
  for (const auto& each : cases) {
    ScriptedServer server(each.reply);
    expect(each.kit, server.Url(), each.code, each.error);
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
  for (const host::BodyCoding coding : {host::BodyCoding::none, host::BodyCoding::gzip}) {
    kit.factory->SetCodings({{server.Url(), coding}});
    const auto failing = host::MakeObject<TextBody>("text");
    failing->readCode = zel::eInvalidState;
    EXPECT_EQ(kit.client.Start(server.Url(), failing).Wait(), zel::eInvalidState);
    const auto endingEarly = host::MakeObject<TextBody>("text");
    endingEarly->sizeBeyondText = 5;
    EXPECT_EQ(kit.client.Start(server.Url(), endingEarly).Wait(), zel::eUnexpected);
  }
  kit.client.contentType = "a\r\nEvil: b";
  EXPECT_EQ(kit.client.Start(server.Url()).Wait(), zel::eInvalidArgument);
  EXPECT_EQ(server.Requests().size(), 0u);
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
      {"http://a.test/x?y=z@w", "http://a.test/x?y=z@w"},
      {"to https://me:p@ss@[::1]/ and http://u:p@b", "to https://[::1]/ and http://b"},
      {"http://me:pw@a.test and you@b.test", "http://a.test and you@b.test"},
      {"http://", "http://"}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(host::WithoutCredentials(text), expected);
}

TEST(HttpClient, TheTraceSaysWhatFailedAndNothingSecret) {
  std::string all;
  HttpClientOptions options;
  options.proxy = "http://user:secret@127.0.0.1:" + std::to_string(ClosedPort());
  options.tracer = host::MakeObject<host::LineTracer>(
      host::LineTracerOptions{.sink = [&](std::string_view line) { all.append(line).append("\n"); }});
  const HttpKit kit(options);
  const std::string url = "http://user:secret@stats.test/v1";
  EXPECT_EQ(kit.client.Start(url, {}, "secret body").Wait(), host::eMediaError);
  EXPECT_EQ(kit.client.Start("gopher://user:secret@stats.test/").Wait(), zel::eInvalidArgument);
  kit.factory->AnnounceUrls({"https://user:secret@stats.test/v1"});
  EXPECT_EQ(kit.client.SetCertificates({{"secret key"}}), zel::eInvalidArgument);
  for (const host::HttpClientState& state : kit.factory->States()) all += state.url + " " + state.lastError;
  for (const char* part : {"veld_host\tHttp: request to http://stats.test/v1 failed: ",
                           "veld_host\tHttp: certificates refused: https://stats.test/v1: certi"})
    EXPECT_THAT(all, testing::HasSubstr(part));
  for (const char* part : {"user", "secret"}) EXPECT_THAT(all, testing::Not(testing::HasSubstr(part)));
}

TEST(ProxySettings, ComeFromTheOptionsOrElseTheEnvironment) {
  const struct {
    std::map<std::string, const char*> environment;
    std::optional<std::string> option;
    std::string forHttp, forHttps;
  } cases[] = {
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
    const auto read = [&](const std::string& name) {
      return each.environment.contains(name) ? each.environment.at(name) : nullptr;
    };
    const host::ProxySettings settings = ReadProxySettings(options, read);
    EXPECT_EQ(settings.For("http"), each.forHttp);
    EXPECT_EQ(settings.For("https"), each.forHttps);
  }
}

TEST(HttpClient, HeadersAndProxyAreThoseOfTheOptions) {
  ScriptedServer proxy(ScriptedReply::Status(200));
  ScriptedServer exempt(ScriptedReply::Status(204));
  HttpClientOptions options;
  options.proxy = "http://me:pw@127.0.0.1:" + std::to_string(proxy.Port());
  options.noProxy = "elsewhere.test,127.0.0.1";
  options.headers = {"X-Key: a:b", "X-Other:c"};
  options.userAgent = "app/1.2 (test)";
  const HttpKit kit(options);
  EXPECT_EQ(kit.client.Send(exempt.Url())->status, 204);
  EXPECT_EQ(kit.client.Send("http://stats.test/v1")->status, 200);
  const std::string head = proxy.Requests().at(0).head;
  EXPECT_THAT(head, testing::StartsWith("POST http://stats.test/v1 HTTP/1.1\r\n"));
  for (const char* line : {"Proxy-Authorization: Basic bWU6cHc=\r\n", "X-Key: a:b\r\n", "X-Other:c\r\n",
                           "User-Agent: app/1.2 (test)\r\n", "Content-Type: application/json\r\n"})
    EXPECT_THAT(head, testing::HasSubstr(line));
}

}  // namespace
}  // namespace veld_report::tests
