// Fuzz target: one datagram into the DHT, the way the UDP listener hands it over, then handled by the
// engine. A datagram that looks like a response ("t" present, "y" neither "q" nor "e") is first made the
// awaited answer of a get_peers lookup or a bootstrap walk, so that the response path and the tasks'
// answer handling are reached too.
//
// The engine is bound to 127.0.0.1: its answers and pings to any other address fail to leave the machine.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "DHT.Engine.h"

namespace {

using namespace std::chrono_literals;
using Basic::TUniString;

constexpr const char* SenderHost = "127.0.0.2";
constexpr uint16_t SenderPort = 6881;

DHT::TDHTEngine& Engine() {
  static const std::shared_ptr<DHT::TDHTEngine> engine = [] {
    DHT::TDHTEngineSettings settings;
    settings.BindHost = "127.0.0.1";
    // Long enough for an answer fed in at once to find its query; short enough that waiting queries and
    // pings are cleared by later passes.
    settings.MessageTimeOut = 20ms;
    settings.SubtaskPause = 0ms;
    settings.Limits.QueryBurst = 1e12;
    settings.Limits.QueriesPerSecond = 1e12;
    return std::make_shared<DHT::TDHTEngine>(TUniString(), 0, settings);
  }();
  return *engine;
}

// The "t" of a datagram that the message loop would treat as a response, if any.
bool ResponseTransaction(const TUniString& AData, TUniString& ATransaction) {
  try {
    Basic::IBencodedValuePtr first;
    Basic::BencodeParse(AData, false, [&](int32_t, const Basic::IBencodedValuePtr& AValue) {
      first = AValue;
      return false;
    });
    const auto dict = std::dynamic_pointer_cast<Basic::IBencodedDictionary>(first);
    if (!dict) return false;
    const auto t = std::dynamic_pointer_cast<Basic::IBencodedString>(dict->FindValueByKey("t"));
    const auto y = dict->FindValueByKey("y");
    if (!t || (y && (y->GetValueRaw() == "q" || y->GetValueRaw() == "e"))) return false;
    ATransaction = t->GetValueRaw();
    return true;
  } catch (const Basic::Exception&) {
    return false;
  }
}

// A task whose one query to the sender carries ATransaction, so that the datagram answers it.
DHT::ITaskPtr AwaitAnswer(DHT::TDHTEngine& AEngine, const TUniString& ATransaction, bool ALookup) {
  const std::weak_ptr<DHT::TMessageLoop> loop = AEngine.GetMessageLoop();
  const DHT::TOnSendMessage send = [loop, ATransaction](const DHT::INodePtr& ANode, const DHT::IMessagePtr& AMsg,
                                                        DHT::TOnSent AOnSent) {
    AMsg->GetProperties()->SetItem("t", Basic::BencodedString(ATransaction));
    loop.lock()->Send(ANode, AMsg, std::move(AOnSent));
  };
  const auto sender = std::make_shared<DHT::TNode>(DHT::TNodeID::New(), SenderHost, SenderPort);
  DHT::ITaskPtr task;
  if (ALookup) {
    task = std::make_shared<DHT::TGetPeersTask>(AEngine.GetLocalID(), DHT::TNodeID::New(), send,
                                                [sender](const DHT::TNodeID&) { return DHT::TNodes{sender}; });
  } else {
    task = std::make_shared<DHT::TInitialiseTask>(AEngine.GetLocalID(), DHT::TNodes{sender}, send);
  }
  std::dynamic_pointer_cast<DHT::TNetworkTask>(task)->SetSubtaskPause(0ms);
  task->Sync();
  task->Sync();
  return task;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  DHT::TDHTEngine& engine = Engine();
  const TUniString datagram(std::string_view(reinterpret_cast<const char*>(AData), ASize));
  DHT::ITaskPtr task;
  if (TUniString transaction; ResponseTransaction(datagram, transaction)) {
    task = AwaitAnswer(engine, transaction, ASize % 2 == 0);
    engine.Sync();  // the query leaves and waits
  }
  engine.GetMessageLoop()->ParseMessage(SenderHost, SenderPort, datagram);
  for (int pass = 0; pass < 4; ++pass) {
    try {
      engine.Sync();
    } catch (const Basic::Exception&) {
      // A pass may fail like the driver's would (it ignores errors); the next one goes on.
    }
  }
  return 0;
}
