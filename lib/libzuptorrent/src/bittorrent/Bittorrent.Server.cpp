/*
 * Accepts incoming peer connections and hands each one to the engine's handler on a thread of its
 * own. SetActive starts or stops listening under FLock. StartListening binds a listener for each
 * binding that has no thread yet, then starts an accept thread for each. Each accepted socket, and
 * each connection given to TakeConnection, goes through PeerConnect. PeerConnect records a
 * hand-over under FHandoverLock and starts a thread that sets the hand-over's Done flag when the
 * handler returns. Later hand-overs reap finished ones, and the destructor joins the rest.
 */
#include "Bittorrent.Server.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "Common.Locked.h"
#include "Common.Log.h"

namespace Bittorrent {

namespace {

// Pause after a failed accept (out of descriptors, ...), so that a lasting failure does not spin.
constexpr std::chrono::milliseconds AcceptRetryDelay{50};

// An empty IP with IPv6 binds to every address through BindAny. Without IPv6 the binding falls
// back to the IPv4 wildcard.
std::unique_ptr<Net::TTcpListener> BindListener(const TSocketBinding& ABinding, uint16_t APort) {
  auto listener = std::make_unique<Net::TTcpListener>();
  if (!ABinding.IP.empty())
    listener->Bind(Net::TSocketAddress::FromNumeric(ABinding.IP, APort));
  else if (ABinding.IPVersion == Net::TIPVersion::IPv6)
    listener->BindAny(APort);
  else
    listener->Bind(Net::TSocketAddress::Any(Net::TIPVersion::IPv4, APort));
  return listener;
}

}  // namespace

// --- TListenerThread ---

TServer::TListenerThread::TListenerThread(std::unique_ptr<Net::TTcpListener> AListener, TOnPeerConnect AOnPeerConnect)
    : FListener(std::move(AListener)), FOnPeerConnect(std::move(AOnPeerConnect)) {}

TServer::TListenerThread::~TListenerThread() { Terminate(); }

void TServer::TListenerThread::Start(const std::string& AName) {
  // The thread captures this, so the object must outlive it. Terminate, which the destructor
  // calls, joins the thread.
  FThread = std::thread([this] { Run(); });
  // Thread names are limited to 15 characters; the name only helps debugging.
  pthread_setname_np(FThread.native_handle(), AName.substr(0, 15).c_str());
}

void TServer::TListenerThread::Terminate() {
  {
    std::lock_guard lock(FLock);
    // The flag is set under the lock before the notify, so a Run that is about to wait cannot miss
    // it.
    FTerminated = true;
  }
  FWake.notify_all();
  // Closing the socket wakes an Accept that is blocked with an infinite timeout, and that Accept
  // then returns null.
  FListener->Close();
  if (FThread.joinable()) FThread.join();
}

void TServer::TListenerThread::Run() {
  for (;;) {
    try {
      std::unique_ptr<Net::TTcpSocket> socket = FListener->Accept(Net::InfiniteTimeout);
      if (!socket) return;  // the listening socket was closed
      FOnPeerConnect(std::move(socket));
    } catch (const std::exception& error) {
      ZT_LOG(Peer, Warning, "accepting a connection failed: ", error.what());
      std::unique_lock lock(FLock);
      // wait_for returns true when FTerminated became true during the pause. In that case the
      // thread ends instead of retrying.
      if (FWake.wait_for(lock, AcceptRetryDelay, [this] { return FTerminated; })) return;
    }
  }
}

// --- TServer ---

TServer::TServer(const TConnectionTimeouts& ATimeouts, size_t AMaxPendingConnections,
                 std::chrono::milliseconds AGiveWayAfter)
    : FTimeouts(ATimeouts), FMaxPendingConnections(AMaxPendingConnections), FGiveWayAfter(AGiveWayAfter) {}

TServer::~TServer() {
  // Listener threads stop first, so no new hand-overs are added while the remaining ones are
  // joined.
  SetActive(false);
  std::lock_guard lock(FHandoverLock);
  for (THandover& handover : FHandovers) handover.Thread.join();
}

uint16_t TServer::GetDefaultPort() const { return Common::LockedRead(FLock, FDefaultPort); }
void TServer::SetDefaultPort(uint16_t AValue) { Common::LockedWrite(FLock, FDefaultPort, AValue); }
uint16_t TServer::GetClientPortMin() const { return Common::LockedRead(FLock, FClientPortMin); }
void TServer::SetClientPortMin(uint16_t AValue) { Common::LockedWrite(FLock, FClientPortMin, AValue); }
uint16_t TServer::GetClientPortMax() const { return Common::LockedRead(FLock, FClientPortMax); }
void TServer::SetClientPortMax(uint16_t AValue) { Common::LockedWrite(FLock, FClientPortMax, AValue); }
TServerConnectHandler TServer::GetOnConnect() const { return Common::LockedRead(FHandlerLock, FOnConnect); }
void TServer::SetOnConnect(TServerConnectHandler AValue) { Common::LockedWrite(FHandlerLock, FOnConnect, std::move(AValue)); }
TSocketBindings TServer::GetBindings() const { return Common::LockedRead(FLock, FBindings); }
void TServer::SetBindings(const TSocketBindings& AValue) { Common::LockedWrite(FLock, FBindings, AValue); }
bool TServer::GetUseNagle() const { return Common::LockedRead(FLock, FUseNagle); }
void TServer::SetUseNagle(bool AValue) { Common::LockedWrite(FLock, FUseNagle, AValue); }

void TServer::SetActive(bool AValue) {
  std::lock_guard lock(FLock);
  if (AValue == FActive) return;
  // StopListening also clears FActive.
  if (!AValue) return StopListening();
  FActive = true;
  try {
    StartListening();
  } catch (...) {
    // A failure part-way through stops the threads already started and clears FActive before the
    // error is rethrown.
    StopListening();
    throw;
  }
}

void TServer::StartListening() {
  // With no bindings, one is made from the default port and client port range on IPv6.
  if (FBindings.empty()) FBindings.push_back({"", FDefaultPort, Net::TIPVersion::IPv6, FClientPortMin, FClientPortMax});

  // Bind every binding that has no thread yet; a port that cannot be bound is replaced by one the system
  // chooses. A failure closes the sockets bound so far (they are owned here until their threads start).
  std::vector<std::unique_ptr<Net::TTcpListener>> listeners;
  // The loop starts at the thread count because bindings are matched to threads by position, so
  // those already listening are skipped.
  for (size_t i = FListenerThreads.size(); i < FBindings.size(); ++i) {
    TSocketBinding& binding = FBindings[i];
    std::unique_ptr<Net::TTcpListener> listener;
    try {
      listener = BindListener(binding, binding.Port);
    } catch (const Net::ESocketError& error) {
      ZT_LOG(Engine, Warning, "listen port ", binding.Port, " not taken (", error.what(), "): the system chooses one");
      listener = BindListener(binding, 0);
    }
    listener->SetNoDelay(!FUseNagle);
    // The port actually bound is written back, so GetBindings reports the port the system chose
    // after a fallback to 0.
    binding.Port = listener->LocalAddress().Port();
    listeners.push_back(std::move(listener));
  }

  for (size_t i = 0; i < listeners.size(); ++i) {
    // Listening starts only after every binding has bound. If a bind fails, the listeners
    // collected so far are destroyed without having started threads.
    listeners[i]->Listen(ListenBacklog);
    auto thread = std::make_unique<TListenerThread>(
        std::move(listeners[i]), [this](std::unique_ptr<Net::TTcpSocket> ASocket) {
          PeerConnect(std::make_shared<TIncomingConnection>(std::move(ASocket), FTimeouts));
        });
    thread->Start("Listener #" + std::to_string(FListenerThreads.size() + 1));
    FListenerThreads.push_back(std::move(thread));
  }
}

void TServer::StopListening() {
  FActive = false;
  while (!FListenerThreads.empty()) {
    // Each thread is joined before it is removed, so no accept thread outlives its entry.
    FListenerThreads.front()->Terminate();
    FListenerThreads.erase(FListenerThreads.begin());
  }
}

void TServer::TakeConnection(const IConnectionPtr& AConnection) {
  if (!FActive) return AConnection->Disconnect();
  PeerConnect(AConnection);
}

void TServer::PeerConnect(const IConnectionPtr& AConnection) {
  // The handler is copied under FHandlerLock and used without it. Accept threads can therefore run
  // it while SetActive(false) holds FLock and waits for them.
  TServerConnectHandler onConnect = GetOnConnect();
  if (!onConnect) return AConnection->Disconnect();  // nobody takes connections
  std::lock_guard lock(FHandoverLock);
  ReapHandovers();
  if (!MakeRoom()) return AConnection->Disconnect();  // too many at once, none of them long: refuse this one

  THandover& handover = FHandovers.emplace_back();
  handover.Connection = AConnection;
  // The thread captures its own copies of the handler, the connection and the Done flag, so it
  // never touches the list element that ReapHandovers erases.
  handover.Thread = std::thread([onConnect, connection = handover.Connection, done = handover.Done] {
    try {
      onConnect(connection);
    } catch (...) {
      // The handler's errors end this connection only.
      ZT_LOG(Peer, Info, "incoming connection ", connection->GetHost(), " ended: ", Common::CaughtText());
    }
    // Done is set even after a handler error, so the thread is joined and removed at the next
    // reap.
    done->store(true);
  });
}

// Hand-overs that gave way still count against a hard bound of twice the limit until their threads end.
bool TServer::MakeRoom() {
  const size_t pending = static_cast<size_t>(
      std::count_if(FHandovers.begin(), FHandovers.end(), [](const THandover& AHandover) { return !AHandover.GaveWay; }));
  // With a limit of 128, a 128th non-yielded hand-over still finds room. At 128, room is made only
  // by closing an old one, and never while the list holds 256.
  if (pending < FMaxPendingConnections) return true;
  if (FHandovers.size() >= 2 * FMaxPendingConnections) return false;
  const auto now = std::chrono::steady_clock::now();
  for (THandover& handover : FHandovers) {  // oldest first
    // Entries are appended, so the first match is the oldest that has been pending for at least
    // FGiveWayAfter, which is 2000 ms by default.
    if (handover.GaveWay || now - handover.Started < FGiveWayAfter) continue;
    handover.GaveWay = true;
    handover.Connection->Disconnect();
    return true;
  }
  return false;
}

void TServer::ReapHandovers() {
  for (auto it = FHandovers.begin(); it != FHandovers.end();) {
    if (!it->Done->load()) {
      ++it;
      continue;
    }
    // Only threads whose Done flag is set are joined here, so this join returns almost at once and
    // PeerConnect is not held up.
    it->Thread.join();
    it = FHandovers.erase(it);
  }
}

}  // namespace Bittorrent
