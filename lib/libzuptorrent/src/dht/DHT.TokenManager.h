#pragma once
// TTokenManager: the announce tokens of BEP 5. A token binds the requester's address to a secret that is
// renewed every period; tokens made with the current or the previous secret are accepted, so a token
// stays good for one to two periods. Only this node reads its tokens.

#include <chrono>
#include <memory>

#include "Basic.UniString.h"
#include "Common.TimeUtils.h"
#include "DHT.Node.h"

namespace DHT {

class ITokenManager {
public:
  virtual ~ITokenManager() = default;
  // The renewal period of the secret.
  virtual std::chrono::milliseconds GetTimeout() const = 0;
  virtual void SetTimeout(std::chrono::milliseconds ATimeout) = 0;
  // A 20-byte token for the host of ANode.
  virtual Basic::TUniString GenerateToken(const INodePtr& ANode) = 0;
  // Whether AToken was made for the host of ANode with the current or the previous secret.
  virtual bool VerifyToken(const INodePtr& ANode, const Basic::TUniString& AToken) = 0;
};
using ITokenManagerPtr = std::shared_ptr<ITokenManager>;

// Used from the DHT thread only (message handling, one message at a time); no lock.
class TTokenManager : public ITokenManager {
public:
  static constexpr std::chrono::milliseconds DefaultTimeout = std::chrono::minutes(5);
  static constexpr int32_t SecretSize = 10;

  explicit TTokenManager(std::chrono::milliseconds ATimeout = DefaultTimeout);

  std::chrono::milliseconds GetTimeout() const override { return FTimeout; }
  void SetTimeout(std::chrono::milliseconds ATimeout) override { FTimeout = ATimeout; }
  Basic::TUniString GenerateToken(const INodePtr& ANode) override;
  bool VerifyToken(const INodePtr& ANode, const Basic::TUniString& AToken) override;

private:
  Basic::TUniString FSecret;
  Basic::TUniString FPreviousSecret;
  Common::TTimePoint FLastSecretGeneration;  // the clock's zero at creation: the first use renews
  std::chrono::milliseconds FTimeout;

  void RenewSecretIfDue();
  static Basic::TUniString Token(const INodePtr& ANode, const Basic::TUniString& ASecret);
};

}  // namespace DHT
