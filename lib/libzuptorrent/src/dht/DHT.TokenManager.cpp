#include "DHT.TokenManager.h"

#include "Basic.Sha1.h"

#include <openssl/rand.h>

namespace DHT {

namespace {

// Secrets guard who may announce to this node, so they come from the cryptographic generator: the general
// pseudo-random generator's output could be predicted from other values this node sends.
Basic::TUniString RandomSecret() {
  Basic::TUniString secret = Basic::TUniString::Create(TTokenManager::SecretSize);
  ZT_ASSERT_MSG(RAND_bytes(secret.MutableData(), TTokenManager::SecretSize) == 1, "No random bytes for a secret");
  return secret;
}

}  // namespace

TTokenManager::TTokenManager(std::chrono::milliseconds ATimeout)
    : FSecret(RandomSecret()), FPreviousSecret(RandomSecret()), FTimeout(ATimeout) {}

void TTokenManager::RenewSecretIfDue() {
  const Common::TTimePoint now = Common::Now();
  if (now - FLastSecretGeneration <= FTimeout) return;
  FLastSecretGeneration = now;
  FPreviousSecret = FSecret;
  FSecret = RandomSecret();
}

Basic::TUniString TTokenManager::Token(const INodePtr& ANode, const Basic::TUniString& ASecret) {
  ZT_ASSERT_MSG(ANode, "ANode not defined");
  const Basic::TUniString data = Basic::TUniString(ANode->GetHost()) + ASecret;
  return Basic::Sha1(data);
}

Basic::TUniString TTokenManager::GenerateToken(const INodePtr& ANode) {
  RenewSecretIfDue();
  return Token(ANode, FSecret);
}

bool TTokenManager::VerifyToken(const INodePtr& ANode, const Basic::TUniString& AToken) {
  RenewSecretIfDue();
  return AToken == Token(ANode, FSecret) || AToken == Token(ANode, FPreviousSecret);
}

}  // namespace DHT
