// The peer wire: cutting a memory stream of piece messages, and moving blocks between two of our peers over
// loopback once they are connected, each peer driven by the sync tasks of a worker pool as the engine drives
// them. Prints figures; asserts nothing.
//   bench_peer_wire [MiB]   (default 64)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "Bittorrent.Peer.h"
#include "Common.ThreadPool.h"
#include "Net.TcpListener.h"

using namespace Bittorrent;
using Basic::TUniString;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t BlockSize = 16384;

double Seconds(Clock::time_point AStart) { return std::chrono::duration<double>(Clock::now() - AStart).count(); }

void CutStream(int32_t ABlocks) {
  TUniString stream;
  const TUniString block = TUniString::Create('b', BlockSize);
  for (int32_t i = 0; i < ABlocks; ++i) stream += TPieceMessage(i, 0, block).Encode();
  const auto start = Clock::now();
  TMemoryIOHandler io(stream);
  int32_t count = 0;
  while (!io.AtEnd()) count += TFixedMessage::ParseMessage(io, false) != nullptr;
  const double seconds = Seconds(start);
  std::printf("cut %d piece messages (%.0f MiB) in %.3f s: %.0f MiB/s\n", count, stream.Len() / 1048576.0, seconds,
              stream.Len() / 1048576.0 / seconds);
}

void Loopback(int32_t ABlocks) {
  std::atomic<int32_t> received{0};  // outlives the pool, whose tasks count into it
  Common::TThreadPool pool(0, 4);
  Net::TTcpListener listener;
  listener.Bind(Net::TSocketAddress::FromNumeric("127.0.0.1", 0));
  listener.Listen(1);
  const TUniString infoHash = TUniString::Create('h', 20);
  auto dialer = std::make_shared<TPeer>(
      pool, TTcpConnectionFactory().CreateOutgoing({"127.0.0.1", listener.LocalAddress().Port()}), infoHash,
      TUniString::Create('d', 20));
  dialer->Sync();
  auto acceptor = std::make_shared<TPeer>(
      pool, std::make_shared<TIncomingConnection>(listener.Accept(Net::TTimeout(5000))), TUniString::Create('a', 20));
  dialer->SetOnPiece([&](const IPeerPtr&, int32_t, int32_t, const TUniString&) { ++received; });

  while (!(dialer->GetConnectionEstablished() && acceptor->GetConnectionEstablished())) {
    acceptor->Sync();
    dialer->Sync();
    acceptor->WaitFor(1000);
    dialer->WaitFor(1000);
  }

  const TUniString block = TUniString::Create('b', BlockSize);
  int32_t queued = 0;
  int64_t syncs = 0;
  const auto start = Clock::now();
  while (received < ABlocks && Seconds(start) < 120) {
    // Keep about two syncs' worth of blocks in flight, as a serving transfer would.
    for (; queued < ABlocks && queued - received < 2 * TPeer::MaxReceivePerSync; ++queued)
      acceptor->SendPiece(0, 0, block);
    acceptor->Sync();
    dialer->Sync();
    acceptor->WaitFor(1000);
    dialer->WaitFor(1000);
    ++syncs;
  }
  const double seconds = Seconds(start);
  const double mib = static_cast<double>(received) * BlockSize / 1048576.0;
  std::printf("loopback: %d blocks (%.0f MiB) in %.3f s over %lld sync rounds: %.0f MiB/s\n", received.load(), mib,
              seconds, static_cast<long long>(syncs), mib / seconds);
  dialer->WaitFor(5000);
  acceptor->WaitFor(5000);
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t mib = argc > 1 ? std::atoi(argv[1]) : 64;
  const int32_t blocks = mib * 1048576 / BlockSize;
  CutStream(blocks);
  Loopback(blocks);
  return 0;
}
