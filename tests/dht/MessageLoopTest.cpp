/*
 * Exercises the UDP message loop against a separate local socket, FRemote: datagrams are sent to
 * the loop's listen port and the loop is pumped until a predicate holds. Everything that reaches
 * the receive callback is recorded in FReceived, and the texts passed to the error callback are
 * kept in FErrors. Queries go out through Send with an outcome callback, whose arguments tell
 * whether a response matched or the query timed out. SetUp builds a fresh loop for each test, and
 * tests that need other limits rebuild it with MakeLoop. Some tests call Sync directly to step
 * single passes instead of pumping.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "DHT.Messages.MessageLoop.h"
#include "DHTTestSupport.h"

using namespace DHT;
using namespace std::chrono_literals;
using Basic::TUniString;
using DHTTest::TRemote;

namespace {

// The loop binds to this address and queries are sent to it, so received hosts are compared
// against it too.
constexpr const char* Localhost = "127.0.0.1";

class MessageLoopTest : public ::testing::Test {
protected:
  // One delivery to the receive callback, in arrival order: the sender's host and port and the
  // parsed message.
  struct TReceived {
    std::string Host;
    uint16_t Port;
    IMessagePtr Msg;
  };

  // Appended before FHandler runs, so a message is recorded even when the handler throws.
  std::vector<TReceived> FReceived;
  std::function<void(const IMessagePtr&)> FHandler;  // may raise, like the engine's handler
  // Texts of the exceptions passed to the loop's error callback. Host and port are ignored.
  std::vector<std::string> FErrors;
  // Replaced by MakeLoop, which drops the loop built in SetUp.
  std::unique_ptr<TMessageLoop> FLoop;
  TRemote FRemote;
  // The local identifier for outgoing queries in a test.
  const TNodeID FLocalID = TNodeID::New();

  // ATimeOut is how long a sent query waits for its answer. The tests read the port in use back
  // through GetListenPort and never assume a fixed one.
  void MakeLoop(std::chrono::milliseconds ATimeOut = 200ms, TMessageLoopLimits ALimits = {}) {
    FLoop = std::make_unique<TMessageLoop>(
        0, ATimeOut,
        [this](const std::string& AHost, uint16_t APort, const IMessagePtr& AMsg) {
          // Recorded first, so a test can see the message even if FHandler raises.
          FReceived.push_back({AHost, APort, AMsg});
          if (FHandler) FHandler(AMsg);
        },
        Localhost, ALimits);
    FLoop->SetOnError([this](IMessageLoop&, const std::string&, uint16_t, const std::exception& AError) {
      FErrors.push_back(AError.what());
    });
  }
  // Each test starts with a 200 ms query time-out and default limits.
  void SetUp() override { MakeLoop(); }

  // Pumps only this loop, giving up after ATimeout (3 s by default) and returning false.
  bool PumpUntil(const std::function<bool()>& APredicate, std::chrono::milliseconds ATimeout = 3s) {
    return DHTTest::PumpUntil({FLoop.get()}, APredicate, ATimeout);
  }
  // Sends ADatagrams and then a ping as a sentinel; returns once the sentinel has been handled, so every
  // datagram before it has been parsed (and, if kept, handled).
  void DeliverWithSentinel(const std::vector<TUniString>& ADatagrams) {
    // The datagrams and the sentinel all leave the same socket in order, so seeing the sentinel
    // handled is taken to mean the earlier ones were processed.
    for (const TUniString& datagram : ADatagrams) FRemote.SendTo(FLoop->GetListenPort(), datagram);
    // A fresh identifier each time. Both the transaction ID and the whole encoding must match, so
    // a kept test datagram that shares its "t" is not mistaken for the sentinel.
    const auto sentinel = std::make_shared<TPing>(TNodeID::New());
    FRemote.SendTo(FLoop->GetListenPort(), sentinel->Encode());
    ASSERT_TRUE(PumpUntil([&] {
      return !FReceived.empty() && FReceived.back().Msg->GetTransactionID() == sentinel->GetTransactionID() &&
             FReceived.back().Msg->Encode() == sentinel->Encode();
    }));
    // Removes the sentinel, so FReceived holds only what the test's own datagrams produced.
    FReceived.pop_back();
  }
  // Each outcome, whether a matched response or a time-out, is appended to AOutcomes, which the
  // callback captures by reference.
  void SendQuery(const IQueryMessagePtr& AQuery, uint16_t APort, std::vector<ISendQueryEventArgsPtr>& AOutcomes) {
    FLoop->Send(Localhost, APort, AQuery, [&AOutcomes](const ISendQueryEventArgsPtr& A) { AOutcomes.push_back(A); });
  }
};

// The encoded answer AID would send to a ping carrying ATransactionID.
TUniString PingResponseFrom(const TNodeID& AID, const TUniString& ATransactionID) {
  return TPingResponse(AID, ATransactionID).Encode();
}

}  // namespace

// The loop keeps only the leading bencoded dictionary and ignores the bytes after it. The message
// re-encodes to exactly the ping and is attributed to the remote socket's port.
TEST_F(MessageLoopTest, QueryFollowedByGarbageIsHandledAsTheDictionaryAlone) {
  const TPing ping(TNodeID::New());
  DeliverWithSentinel({ping.Encode() + "garbage\xFF\x00 trailing"});
  ASSERT_EQ(FReceived.size(), 1u);
  EXPECT_EQ(FReceived[0].Msg->Encode(), ping.Encode());
  EXPECT_TRUE(std::dynamic_pointer_cast<IPing>(FReceived[0].Msg));
  EXPECT_EQ(FReceived[0].Host, Localhost);
  EXPECT_EQ(FReceived[0].Port, FRemote.Port());
}

// None of these reach the handler, and none produces a reply, not even the error a well-formed but
// unknown query might suggest.
TEST_F(MessageLoopTest, MalformedAndUnknownDatagramsAreDroppedWithoutReply) {
  const TUniString id = TNodeID::New().AsUniString();
  DeliverWithSentinel({
      "l1:ae",                                                   // not a dictionary
      "de",                                                      // empty dictionary
      "d1:y1:q1:q5:vote1:t2:aa1:ad2:id20:" + id + "ee",          // unknown query name: no 204
      "d1:y1:r1:t2:zz1:rd2:id20:" + id + "ee",                   // a response nobody waits for
      "d1:y1:r1:rd2:id20:" + id + "ee",                          // a response without "t"
      "i42e", "", "d1:y", "\xFF\xFE", "d1:all",  // truncated and junk
  });
  // Only the sentinel was delivered, and DeliverWithSentinel removed it.
  EXPECT_TRUE(FReceived.empty());
  // The sentinel is answered by nobody (no handler sends); nothing else came back either.
  EXPECT_FALSE(FRemote.Receive(50ms).has_value());
}

// GetID raises on a query without "id", so handling fails. The loop then answers the sender with
// error 201, echoing the query's "t" ("ab").
TEST_F(MessageLoopTest, FailedHandlingOfAQueryIsAnsweredWithError201) {
  FHandler = [](const IMessagePtr& AMsg) { AMsg->GetID(); };
  FRemote.SendTo(FLoop->GetListenPort(), "d1:ad1:xi1ee1:q4:ping1:t2:ab1:y1:qe");  // no "id"
  ASSERT_TRUE(PumpUntil([&] { return !FReceived.empty(); }));
  std::optional<TUniString> reply;
  // Receive waits only 1 ms, so the loop keeps being pumped while the reply is awaited.
  ASSERT_TRUE(PumpUntil([&] { return (reply = FRemote.Receive(1ms)).has_value(); }));
  EXPECT_EQ(*reply, "d1:eli201e28:Misshandle received message!e1:t2:ab1:v4:ZUP!1:y1:ee");
}

// A response completes a query only when both its transaction ID and its source address match
// those of the query.
TEST_F(MessageLoopTest, ResponseCompletesTheQueryFromTheSameAddressOnly) {
  std::vector<ISendQueryEventArgsPtr> outcomes;
  const auto ping = std::make_shared<TPing>(FLocalID);
  SendQuery(ping, FRemote.Port(), outcomes);
  // Waiting until the query is registered, then consuming the outgoing ping, leaves the remote's
  // queue empty for the replies below.
  ASSERT_TRUE(PumpUntil([&] { return FLoop->GetWaitingCount() == 1; }));
  ASSERT_TRUE(FRemote.Receive().has_value());
  const TNodeID remoteID = TNodeID::New();

  // The right "t" from another port is not an answer.
  TRemote impostor;
  // A second socket, so this response comes from another port.
  impostor.SendTo(FLoop->GetListenPort(), PingResponseFrom(remoteID, ping->GetTransactionID()));
  // Another "t" from the right address is not either.
  FRemote.SendTo(FLoop->GetListenPort(), PingResponseFrom(remoteID, "zz"));
  // Right "t" from the right address: this is the only response that completes the query.
  FRemote.SendTo(FLoop->GetListenPort(), PingResponseFrom(remoteID, ping->GetTransactionID()));
  ASSERT_TRUE(PumpUntil([&] { return !outcomes.empty(); }));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0]->GetTimedOut());
  EXPECT_EQ(outcomes[0]->GetQuery(), ping);
  EXPECT_EQ(outcomes[0]->GetResponse()->GetQueryMessage(), ping);
  EXPECT_EQ(outcomes[0]->GetResponse()->GetID(), remoteID);
  EXPECT_EQ(outcomes[0]->GetPort(), FRemote.Port());
  // The impostor's response and the wrong-"t" response were dropped before reaching the handler.
  ASSERT_EQ(FReceived.size(), 1u);  // only the matched response reached the handler
  EXPECT_EQ(FLoop->GetWaitingCount(), 0u);
}

// With the 200 ms time-out the outcome cannot come sooner. An answer arriving after that is
// dropped entirely, with no handler call and no second outcome.
TEST_F(MessageLoopTest, UnansweredQueryTimesOutAndALaterAnswerIsDropped) {
  std::vector<ISendQueryEventArgsPtr> outcomes;
  const auto ping = std::make_shared<TPing>(FLocalID);
  const auto started = std::chrono::steady_clock::now();
  SendQuery(ping, FRemote.Port(), outcomes);
  ASSERT_TRUE(PumpUntil([&] { return !outcomes.empty(); }));
  EXPECT_GT(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_TRUE(outcomes[0]->GetTimedOut());
  EXPECT_EQ(outcomes[0]->GetQuery(), ping);
  EXPECT_EQ(FLoop->GetWaitingCount(), 0u);
  DeliverWithSentinel({PingResponseFrom(TNodeID::New(), ping->GetTransactionID())});
  EXPECT_TRUE(FReceived.empty());
  EXPECT_EQ(outcomes.size(), 1u);
}

// Two queries that expire together are not reported in one pass: each Sync reports one time-out.
TEST_F(MessageLoopTest, SimultaneousTimeOutsAreReportedOnConsecutivePasses) {
  std::vector<ISendQueryEventArgsPtr> outcomes;
  SendQuery(std::make_shared<TPing>(FLocalID), FRemote.Port(), outcomes);
  SendQuery(std::make_shared<TPing>(FLocalID), FRemote.Port(), outcomes);
  ASSERT_TRUE(PumpUntil([&] { return FLoop->GetWaitingCount() == 2; }));
  std::this_thread::sleep_for(250ms);
  FLoop->Sync();
  EXPECT_EQ(outcomes.size(), 1u);
  FLoop->Sync();
  EXPECT_EQ(outcomes.size(), 2u);
}

// A query sent without a callback still counts as waiting. The answered one is removed by its
// response, the other by its time-out.
TEST_F(MessageLoopTest, QueryWithoutCallbackStillWaitsAndIsRemoved) {
  const auto answered = std::make_shared<TPing>(FLocalID), unanswered = std::make_shared<TPing>(FLocalID);
  FLoop->Send(Localhost, FRemote.Port(), answered);
  FLoop->Send(Localhost, FRemote.Port(), unanswered);
  ASSERT_TRUE(PumpUntil([&] { return FLoop->GetWaitingCount() == 2; }));
  FRemote.SendTo(FLoop->GetListenPort(), PingResponseFrom(TNodeID::New(), answered->GetTransactionID()));
  ASSERT_TRUE(PumpUntil([&] { return FLoop->GetWaitingCount() == 1; }));
  EXPECT_EQ(FReceived.size(), 1u);
  ASSERT_TRUE(PumpUntil([&] { return FLoop->GetWaitingCount() == 0; }));
}

// Three responses with "t" values "t0", "t1", "t2" are queued. Each Sync sends exactly one, oldest
// first, and the 20 ms check confirms nothing else left in that pass.
TEST_F(MessageLoopTest, MessagesLeaveInQueueOrderOnePerPass) {
  std::vector<TUniString> sent;
  for (int i = 0; i < 3; ++i) {
    const auto msg = std::make_shared<TPingResponse>(FLocalID, TUniString("t") + static_cast<uint8_t>('0' + i));
    sent.push_back(msg->Encode());
    FLoop->Send(Localhost, FRemote.Port(), msg);
  }
  for (int i = 0; i < 3; ++i) {
    FLoop->Sync();
    const auto received = FRemote.Receive();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, sent[static_cast<size_t>(i)]);
    EXPECT_FALSE(FRemote.Receive(20ms).has_value()) << "more than one message in a pass";
  }
}

// Send refuses a response with an empty transaction ID by raising an assertion, so port 1 is never
// used.
TEST_F(MessageLoopTest, ResponseWithoutTransactionIdentifierCannotBeQueued) {
  EXPECT_THROW(FLoop->Send(Localhost, 1, std::make_shared<TPingResponse>(FLocalID, "")), Basic::EAssertionFailed);
}

// The first Sync sends only the query, one message per pass. Its failure is reported at once as a
// time-out and it leaves the waiting list.
TEST_F(MessageLoopTest, QueryThatCannotBeSentIsReportedAsTimedOut) {
  std::vector<ISendQueryEventArgsPtr> outcomes;
  // Port 0 cannot be a destination: the send fails at once.
  FLoop->Send(Localhost, 0, std::make_shared<TPing>(FLocalID),
              [&](const ISendQueryEventArgsPtr& A) { outcomes.push_back(A); });
  FLoop->Send(Localhost, 0, std::make_shared<TPingResponse>(FLocalID, "t1"));
  FLoop->Sync();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0]->GetTimedOut());
  EXPECT_EQ(FLoop->GetWaitingCount(), 0u);
  // The second Sync sends the response. With no query to report on, the failure goes to FErrors.
  FLoop->Sync();  // a response that cannot be sent goes to the error callback
  EXPECT_EQ(FErrors.size(), 1u);
}

// An error message carrying the query's "t" reaches the handler but does not complete the query,
// which later times out.
TEST_F(MessageLoopTest, ErrorAnsweringAQueryDoesNotCompleteIt) {
  std::vector<ISendQueryEventArgsPtr> outcomes;
  const auto ping = std::make_shared<TPing>(FLocalID);
  SendQuery(ping, FRemote.Port(), outcomes);
  ASSERT_TRUE(PumpUntil([&] { return FLoop->GetWaitingCount() == 1; }));
  FRemote.SendTo(FLoop->GetListenPort(),
                 TErrorMessage(TErrorCode::ecServerError, "busy", ping->GetTransactionID()).Encode());
  ASSERT_TRUE(PumpUntil([&] { return !FReceived.empty(); }));
  EXPECT_TRUE(std::dynamic_pointer_cast<IErrorMessage>(FReceived[0].Msg));
  EXPECT_TRUE(outcomes.empty());
  ASSERT_TRUE(PumpUntil([&] { return !outcomes.empty(); }));
  EXPECT_TRUE(outcomes[0]->GetTimedOut());
}

// The handler's exception text goes to the error callback. Because handling failed, the query is
// not completed and later times out.
TEST_F(MessageLoopTest, HandlerFailureOnAResponseGoesToTheErrorCallbackAndTheQueryTimesOut) {
  FHandler = [](const IMessagePtr& AMsg) {
    if (std::dynamic_pointer_cast<IResponseMessage>(AMsg)) throw EDHTException("cannot handle");
  };
  std::vector<ISendQueryEventArgsPtr> outcomes;
  const auto ping = std::make_shared<TPing>(FLocalID);
  SendQuery(ping, FRemote.Port(), outcomes);
  ASSERT_TRUE(PumpUntil([&] { return FLoop->GetWaitingCount() == 1; }));
  FRemote.SendTo(FLoop->GetListenPort(), PingResponseFrom(TNodeID::New(), ping->GetTransactionID()));
  ASSERT_TRUE(PumpUntil([&] { return !FErrors.empty(); }));
  EXPECT_EQ(FErrors[0], "cannot handle");
  ASSERT_TRUE(PumpUntil([&] { return !outcomes.empty(); }));
  EXPECT_TRUE(outcomes[0]->GetTimedOut());
}

// ParseMessage is called directly, without a socket. With a burst of 10 and almost no refill, only
// 10 of the 100 pings from one address are queued.
TEST_F(MessageLoopTest, FloodingAddressIsRateLimitedAndTheQueueIsBounded) {
  TMessageLoopLimits limits;
  limits.MaxReceiveQueue = 30;
  limits.QueryBurst = 10;
  limits.QueriesPerSecond = 0.001;
  MakeLoop(200ms, limits);
  const TUniString ping = TPing(TNodeID::New()).Encode();
  for (int i = 0; i < 100; ++i) FLoop->ParseMessage("10.0.0.1", 1000, ping);
  EXPECT_EQ(FLoop->GetReceiveQueueCount(), 10u);
  // Other addresses are still heard, up to the queue's bound.
  for (int i = 0; i < 100; ++i) FLoop->ParseMessage("10.0.1." + std::to_string(i), 1000, ping);
  // Each of the 100 other addresses has its own allowance, but the queue stops at MaxReceiveQueue:
  // 10 + 20 = 30.
  EXPECT_EQ(FLoop->GetReceiveQueueCount(), 30u);
}

// Burst 2 at 50 per second: only 2 of the first 5 pings are queued.
TEST_F(MessageLoopTest, RateLimitRefillsOverTime) {
  TMessageLoopLimits limits;
  limits.QueryBurst = 2;
  limits.QueriesPerSecond = 50;
  MakeLoop(200ms, limits);
  const TUniString ping = TPing(TNodeID::New()).Encode();
  for (int i = 0; i < 5; ++i) FLoop->ParseMessage("10.0.0.1", 1000, ping);
  EXPECT_EQ(FLoop->GetReceiveQueueCount(), 2u);
  // At 50 per second, 60 ms refills about 3; the bounds accept 2 to 4 more, so 4 to 6 in all.
  std::this_thread::sleep_for(60ms);  // at least two more
  for (int i = 0; i < 5; ++i) FLoop->ParseMessage("10.0.0.1", 1000, ping);
  EXPECT_GE(FLoop->GetReceiveQueueCount(), 4u);
  EXPECT_LE(FLoop->GetReceiveQueueCount(), 4u + 2u);
}

// A datagram sent while the loop is stopped is never delivered. Start listens on the same port
// again.
TEST_F(MessageLoopTest, StopClosesTheSocketAndStartReopensIt) {
  const uint16_t port = FLoop->GetListenPort();
  FLoop->Stop();
  FRemote.SendTo(port, TPing(TNodeID::New()).Encode());
  FLoop->Start();
  EXPECT_EQ(FLoop->GetListenPort(), port);
  DeliverWithSentinel({});
  EXPECT_TRUE(FReceived.empty());
}
