/*
 * Tests that TTokenManager hands out 20-byte tokens tied to a node's host and to a secret of that
 * manager. A token verifies after one secret renewal but not after two, and malformed tokens are
 * refused.
 */
#include <gtest/gtest.h>

#include <thread>

#include "DHT.TokenManager.h"

using namespace DHT;
using namespace std::chrono_literals;

namespace {

// Each call gives a fresh node ID on a fixed port, so only the host differs between test nodes.
INodePtr NodeAt(const std::string& AHost) { return std::make_shared<TNode>(TNodeID::New(), AHost, 6881); }

}  // namespace

TEST(TokenManagerTest, TokenIsBoundToTheAddress) {
  TTokenManager tokens;
  const INodePtr a = NodeAt("10.0.0.1"), b = NodeAt("10.0.0.2");
  const Basic::TUniString token = tokens.GenerateToken(a);
  EXPECT_EQ(token.Len(), 20);
  EXPECT_TRUE(tokens.VerifyToken(a, token));
  // Another node object on the same address holds the same token; another address does not.
  EXPECT_TRUE(tokens.VerifyToken(NodeAt("10.0.0.1"), token));
  EXPECT_FALSE(tokens.VerifyToken(b, token));
  EXPECT_EQ(tokens.GenerateToken(a), token);
  EXPECT_NE(tokens.GenerateToken(b), token);
}

TEST(TokenManagerTest, MalformedTokensAreRefused) {
  TTokenManager tokens;
  const INodePtr a = NodeAt("10.0.0.1");
  const Basic::TUniString token = tokens.GenerateToken(a);
  // Covers an empty token, one byte short, one byte long, and a 20-byte string that was never
  // generated.
  for (const Basic::TUniString& bad : {Basic::TUniString(), token.Copy(0, 19), token + "x",
                                       Basic::TUniString::Create(20)}) {
    EXPECT_FALSE(tokens.VerifyToken(a, bad));
  }
}

TEST(TokenManagerTest, TokenSurvivesOneRenewalButNotTwo) {
  // With a 20 ms interval, each 30 ms sleep lets the next call renew the secret once.
  TTokenManager tokens(20ms);
  const INodePtr a = NodeAt("10.0.0.1");
  const Basic::TUniString token = tokens.GenerateToken(a);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(tokens.VerifyToken(a, token));  // renews once: the token matches the previous secret
  const Basic::TUniString renewed = tokens.GenerateToken(a);
  EXPECT_NE(renewed, token);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(tokens.VerifyToken(a, token));  // second renewal
  EXPECT_TRUE(tokens.VerifyToken(a, renewed));
}

TEST(TokenManagerTest, SecretsDifferBetweenManagers) {
  TTokenManager first, second;
  const INodePtr a = NodeAt("10.0.0.1");
  EXPECT_NE(first.GenerateToken(a), second.GenerateToken(a));
  // A token from one manager fails on another, even for the same address.
  EXPECT_FALSE(second.VerifyToken(a, first.GenerateToken(a)));
}
