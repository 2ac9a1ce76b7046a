// Signer and verifier, against the example of RFC 8037 and with damage at every byte.
#include <gmock/gmock.h>

#include "host/signature/ed25519_signer.h"
#include "host/signature/ed25519_verifier.h"

namespace veld_report::host {
namespace {

// The key pair of RFC 8037 appendix A.1 in PKCS #8, and its thumbprint from appendix A.3.
constexpr char rfcKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
constexpr char rfcKeyId[] = "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k";

std::string BlockOf(const Ed25519Key& key, std::string_view payload) {
  auto signer = MakeObject<Ed25519Signer>(key);
  const auto* const begin = reinterpret_cast<const std::uint8_t*>(payload.data());
  const zel::ByteRange range{begin, begin + payload.size()};
  zel::vector_t<std::uint8_t> block;
  EXPECT_EQ(signer->Sign(&range, &block), zel::sOk);
  return std::string(block.first, block.last);
}

TEST(Signature, KeyIdSignatureAndBlockAreAsTheStandardSays) {
  const Ed25519Key key = Ed25519Key::PrivateFromPem(rfcKey);
  EXPECT_EQ(key.KeyId(), rfcKeyId);
  EXPECT_EQ(Ed25519Key::PublicFromPem(key.PublicPem()).KeyId(), rfcKeyId);
  // The signing input and the first bytes of the signature of appendix A.4.
  const auto signature = key.Sign("eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc");
  EXPECT_THAT(std::vector<int>(signature.begin(), signature.begin() + 6),
              testing::ElementsAre(0x86, 0x0c, 0x98, 0xd2, 0x29, 0x7f));
  const std::string block = BlockOf(key, R"({"array":[]})");
  const std::string header = std::string(R"({"alg":"EdDSA","kid":")") + rfcKeyId + "\"}" + '\0';
  EXPECT_EQ(block.size(), header.size() + 64);
  EXPECT_THAT(block, testing::StartsWith(header));
}

TEST(Signature, VerifierRefusesEveryDamage) {
  const Ed25519Key key = Ed25519Key::Generate();
  const Ed25519Verifier verifier(Ed25519Key::PublicFromPem(key.PublicPem()));
  const std::string payload = R"({"array":[{"a":1}]})";
  const std::string block = BlockOf(key, payload);
  EXPECT_EQ(verifier.Check(payload, block), "");
  for (std::size_t i = 0; i < block.size(); ++i) {
    std::string damaged = block;
    damaged[i] = static_cast<char>(damaged[i] ^ 1);
    EXPECT_NE(verifier.Check(payload, damaged), "") << i;
  }
  const std::string noneHeader("{\"alg\":\"none\"}\0", 15);
  const std::string noHeader("[]\0", 3);
  const auto header = [](const std::string& more) {
    return "{\"alg\":\"EdDSA\"," + more + "}" + '\0' + std::string(64, 'x');
  };
  const std::string signature(64, 'x');
  const struct {
    std::string payload;
    std::string block;
    const char* reason;
  } cases[] = {
      {payload + " ", block, "the signature doesn't match the payload"},
      {payload, BlockOf(Ed25519Key::Generate(), payload), "the signature was made with another key"},
      {payload, noneHeader, "the message isn't signed"},
      {payload, "", "the message isn't signed"},
      {payload, noHeader + signature, "the header of the signature isn't a JSON object with \"alg\""},
      {payload, noneHeader + signature, "the signature's algorithm isn't EdDSA"},
      {payload, header(R"("kid":"a","kid":"a")"), "the header of the signature has the member \"kid\" twice"},
      {payload, header(R"("al\u0067":"EdDSA")"), "the header of the signature has the member \"alg\" twice"},
      {payload, header(R"("crit":[])"), "the header of the signature has an unknown member: \"crit\""},
      {payload, header(R"("kid":1)"), "the signature was made with another key"},
  };
  for (const auto& each : cases) EXPECT_EQ(verifier.Check(each.payload, each.block), each.reason);
  EXPECT_THROW(Ed25519Key::PublicFromPem(key.PublicPem() + key.PublicPem()), std::runtime_error);
}

}  // namespace
}  // namespace veld_report::host
