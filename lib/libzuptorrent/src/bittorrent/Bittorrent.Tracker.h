#pragma once
// Trackers: one object per tracker of one torrent. The base keeps the announce schedule, runs the announce
// and the retrack (the periodic statistics request) on the worker pool, and hands every peer address a
// tracker returns to the callback that the owning transfer installs. A tracker's failures never leave its
// scheduled work: they only move its intervals.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Basic.UniString.h"
#include "Bittorrent.h"
#include "Common.BusyObj.h"
#include "Common.ThreadPool.h"
#include "Common.TimeUtils.h"
#include "Proxy.h"

namespace Bittorrent {

// Receives one peer address of a tracker's answer (host as text, port).
using TOnResponsePeerInfo = std::function<void(const std::string& AHost, uint16_t APort)>;

class ITracker : public virtual Common::IBusy {
public:
  virtual Basic::TUniString GetInfoHash() const = 0;
  virtual uint16_t GetAnnouncePort() const = 0;
  // The port announced from the next request on: the one the engine really listens on.
  virtual void SetAnnouncePort(uint16_t AValue) = 0;
  // Seconds from the end of one announce (retrack) to the next.
  virtual int32_t GetAnnounceInterval() const = 0;
  virtual int32_t GetRetrackInterval() const = 0;
  // Whether the next synchronisation may run a retrack; true after creation.
  virtual bool GetAllowRetrack() const = 0;
  virtual void SetAllowRetrack(bool AValue) = 0;
  virtual TOnResponsePeerInfo GetOnResponsePeerInfo() const = 0;
  // An empty callback detaches the tracker: peers found by a job still running go nowhere.
  virtual void SetOnResponsePeerInfo(TOnResponsePeerInfo AValue) = 0;
  // Ends the request that is running as soon as it can (within about a second) and makes every later one
  // fail at once; for the engine's shutdown, which must not wait for a tracker that does not answer.
  virtual void Abort() = 0;
  // Why the last request failed, as one line ("HTTP request failed: ... Connection refused"); empty after a
  // request that succeeded, and before the first.
  virtual std::string GetLastError() const = 0;
  // Makes the next synchronisation announce whatever the interval says: the transfer has lost its swarm
  // (a resume after a pause, a download that found nobody for a while) and needs addresses now.
  virtual void Reannounce() = 0;
};
using ITrackerPtr = std::shared_ptr<ITracker>;

// A tracker that reports the transfer's statistics with its announces.
class IStatTracker : public virtual ITracker {
public:
  virtual int64_t GetBytesUploaded() const = 0;
  virtual void SetBytesUploaded(int64_t AValue) = 0;
  virtual int64_t GetBytesDownloaded() const = 0;
  virtual void SetBytesDownloaded(int64_t AValue) = 0;
  virtual int64_t GetBytesLeft() const = 0;
  virtual void SetBytesLeft(int64_t AValue) = 0;
  virtual int64_t GetBytesCorrupt() const = 0;
  virtual void SetBytesCorrupt(int64_t AValue) = 0;
};
using IStatTrackerPtr = std::shared_ptr<IStatTracker>;

// A tracker reached over the network at an address, possibly through a proxy.
class IWebTracker : public virtual IStatTracker {
public:
  virtual std::string GetTrackerURL() const = 0;
  virtual Proxy::IProxyPtr GetProxy() const = 0;
  // Applies from the next request on; empty: no proxy.
  virtual void SetProxy(Proxy::IProxyPtr AValue) = 0;
  virtual std::string GetLocalAddress() const = 0;
  // The numeric local address that requests leave from, from the next one on; empty: the system chooses.
  virtual void SetLocalAddress(const std::string& AValue) = 0;
};
using IWebTrackerPtr = std::shared_ptr<IWebTracker>;

class TTRacker : public Common::TBusy, public virtual ITracker, public std::enable_shared_from_this<TTRacker> {
public:
  // The source of the current time on the engine clock; replaceable so that schedules can be tested.
  using TClockFunc = std::function<Common::TTimePoint()>;

  // The object must be owned by a std::shared_ptr: a running job holds the tracker alive.
  TTRacker(Common::TThreadPool& AThreadPool, const Basic::TUniString& AInfoHash, uint16_t AAnnouncePort,
           int32_t AAnnounceInterval, int32_t ARetrackInterval);

  Basic::TUniString GetInfoHash() const override { return FInfoHash; }
  uint16_t GetAnnouncePort() const override { return FAnnouncePort; }
  void SetAnnouncePort(uint16_t AValue) override { FAnnouncePort = AValue; }
  int32_t GetAnnounceInterval() const override { return FAnnounceInterval; }
  int32_t GetRetrackInterval() const override { return FRetrackInterval; }
  bool GetAllowRetrack() const override { return FAllowRetrack; }
  void SetAllowRetrack(bool AValue) override { FAllowRetrack = AValue; }
  TOnResponsePeerInfo GetOnResponsePeerInfo() const override;
  void SetOnResponsePeerInfo(TOnResponsePeerInfo AValue) override;
  void Abort() override { FAborted = true; }
  std::string GetLastError() const override;
  void Reannounce() override { FReannounce = true; }

  // Only while the tracker is idle.
  void SetClock(TClockFunc AClock) { FClock = std::move(AClock); }

protected:
  // Hands one job to the pool that announces when due, then retracks when due and allowed.
  void DoSync() final;
  // Stamp the end of an attempt; kinds run their request, absorb its failure, then call these.
  virtual void DoAnnounce();
  virtual void DoRetrack();

  Common::TTimePoint Now() const { return FClock(); }
  Common::TThreadPool& Threads() const { return FThreads; }
  void SetAnnounceInterval(int32_t AValue) { FAnnounceInterval = AValue; }
  void SetRetrackInterval(int32_t AValue) { FRetrackInterval = AValue; }
  // Passes one peer address to the callback, if one is set.
  void ResponsePeerInfo(const std::string& AHost, uint16_t APort) const;
  // Set by Abort; requests watch it while they wait.
  const std::atomic<bool>& Aborted() const { return FAborted; }
  // Runs one request, keeping its failure's message (and clearing it on success); true when it succeeded.
  bool Request(const std::function<void()>& ARequest);

private:
  std::atomic<bool> FAborted{false};
  std::atomic<bool> FReannounce{false};
  Common::TThreadPool& FThreads;
  // Empty until the first attempt ends: a new tracker is due at its first sweep, however recently the
  // machine started (the engine clock counts from system start).
  std::optional<Common::TTimePoint> FLastAnnounce;
  std::optional<Common::TTimePoint> FLastRetrack;
  std::atomic<bool> FAllowRetrack{true};
  // The callback is replaced by the transfer while a job may be delivering peers on a pool thread.
  mutable std::mutex FCallbackLock;
  TOnResponsePeerInfo FOnResponsePeerInfo;
  std::string FLastError;  // guarded by FCallbackLock
  const Basic::TUniString FInfoHash;
  std::atomic<uint16_t> FAnnouncePort;
  std::atomic<int32_t> FAnnounceInterval;
  std::atomic<int32_t> FRetrackInterval;
  TClockFunc FClock = Common::Now;

  // The job's work on the pool thread.
  void RunDue();
  bool Due(const std::optional<Common::TTimePoint>& ALast, int32_t AInterval) const;
};

class TStatTracker : public TTRacker, public virtual IStatTracker {
public:
  using TTRacker::TTRacker;

  int64_t GetBytesUploaded() const override { return FBytesUploaded; }
  void SetBytesUploaded(int64_t AValue) override { FBytesUploaded = AValue; }
  int64_t GetBytesDownloaded() const override { return FBytesDownloaded; }
  void SetBytesDownloaded(int64_t AValue) override { FBytesDownloaded = AValue; }
  int64_t GetBytesLeft() const override { return FBytesLeft; }
  void SetBytesLeft(int64_t AValue) override { FBytesLeft = AValue; }
  int64_t GetBytesCorrupt() const override { return FBytesCorrupt; }
  void SetBytesCorrupt(int64_t AValue) override { FBytesCorrupt = AValue; }

private:
  std::atomic<int64_t> FBytesUploaded{0};
  std::atomic<int64_t> FBytesDownloaded{0};
  std::atomic<int64_t> FBytesLeft{0};
  std::atomic<int64_t> FBytesCorrupt{0};
};

class TWebTracker : public TStatTracker, public virtual IWebTracker {
public:
  TWebTracker(Common::TThreadPool& AThreadPool, const Basic::TUniString& AInfoHash, uint16_t AAnnouncePort,
              int32_t AAnnounceInterval, int32_t ARetrackInterval, const std::string& ATrackerURL);

  std::string GetTrackerURL() const override { return FTrackerURL; }
  Proxy::IProxyPtr GetProxy() const override;
  void SetProxy(Proxy::IProxyPtr AValue) override;
  std::string GetLocalAddress() const override;
  void SetLocalAddress(const std::string& AValue) override;

private:
  const std::string FTrackerURL;
  mutable std::mutex FRouteLock;  // the transfer may replace the route while a request runs
  Proxy::IProxyPtr FProxy;
  std::string FLocalAddress;
};

}  // namespace Bittorrent
