#pragma once
// Completion arguments of DHT tasks, and the outcome of one query: its response, or none when it timed out.

#include <cstdint>
#include <memory>
#include <string>

#include "DHT.Messages.h"

namespace DHT {

// The general argument of a task's completion; it carries nothing itself.
class ICompleteEventArgs {
public:
  virtual ~ICompleteEventArgs() = default;
};
using ICompleteEventArgsPtr = std::shared_ptr<ICompleteEventArgs>;

class TCompleteEventArgs : public virtual ICompleteEventArgs {};

class ISendQueryEventArgs : public virtual ICompleteEventArgs {
public:
  virtual const std::string& GetHost() const = 0;
  virtual uint16_t GetPort() const = 0;
  virtual const IQueryMessagePtr& GetQuery() const = 0;
  // None when the query timed out (or could not be sent).
  virtual const IResponseMessagePtr& GetResponse() const = 0;
  virtual bool GetTimedOut() const = 0;
};
using ISendQueryEventArgsPtr = std::shared_ptr<ISendQueryEventArgs>;

class TSendQueryEventArgs : public TCompleteEventArgs, public ISendQueryEventArgs {
public:
  TSendQueryEventArgs(std::string AHost, uint16_t APort, IQueryMessagePtr AQuery, IResponseMessagePtr AResponse)
      : FResponse(std::move(AResponse)), FQuery(std::move(AQuery)), FHost(std::move(AHost)), FPort(APort) {}

  const std::string& GetHost() const override { return FHost; }
  uint16_t GetPort() const override { return FPort; }
  const IQueryMessagePtr& GetQuery() const override { return FQuery; }
  const IResponseMessagePtr& GetResponse() const override { return FResponse; }
  bool GetTimedOut() const override { return FResponse == nullptr; }

private:
  IResponseMessagePtr FResponse;
  IQueryMessagePtr FQuery;
  std::string FHost;
  uint16_t FPort;
};

// Called once per sending of a query with its outcome.
using TOnSent = std::function<void(const ISendQueryEventArgsPtr&)>;

}  // namespace DHT
