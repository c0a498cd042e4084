/*
 * Runs dial_with_retries to check the order of its dials, its waits and the event it reports. A
 * round tries the addresses in turn and ends the run at the first that answers; a round without an
 * answer is followed by a wait. Scripted replaces dialling and waiting, so a schedule of 277
 * seconds takes no time, while the cancellation test uses the real timer.
 */
#include "client_core/async/task_set.hpp"
#include "client_core/content/dial.hpp"
#include "content_fixture.hpp"

#include <map>
#include <numeric>

using namespace content_test;
using namespace std::chrono_literals;
namespace async = client_core::async;
namespace content = client_core::content;
using content::DialOutcome;
using Kind = DialOutcome::Kind;

namespace {

// Scripted dials: the outcome of an address in an attempt comes from `script(address, attempt)`.
// Waits take no time; they are recorded.
struct Scripted {
    std::function<DialOutcome(const std::string&, unsigned)> script;
    std::vector<std::string> dials{};
    std::vector<std::chrono::seconds> waits{};

    // The queue is drained after run returns, so the result holds the complete output. dials and
    // waits add up across calls, so each run needs a new Scripted.
    std::vector<ContentEvent> run_task(std::vector<std::string> addrs) {
        auto [tx, rx] = async::make_queue<ContentEvent>();
        content::DialFn dial = [this](const std::string& address) -> boost::asio::awaitable<DialOutcome> {
            dials.push_back(address);
            // A wait follows each failed round, so the number of waits so far is the zero-based
            // attempt.
            co_return script(address, static_cast<unsigned>(waits.size()));
        };
        content::WaitFn wait = [this](std::chrono::seconds d) -> boost::asio::awaitable<void> {
            waits.push_back(d);
            co_return;
        };
        content_test::run(content::dial_with_retries(std::move(addrs), dial, wait, std::move(tx)));
        return drain(rx);
    }
};

DialOutcome ok() { return {Kind::connected, ""}; }
DialOutcome refused(unsigned attempt) { return {Kind::failed, "refused in attempt " + std::to_string(attempt)}; }

const ContentEvent connected{ContentEvent::KuboConnected{}};

}  // namespace

TEST(DialWait, ScheduleTotals277Seconds) {
    std::vector<std::chrono::seconds> waits;
    for (unsigned attempt = 0; attempt < content::dial_attempts; ++attempt) waits.push_back(content::dial_wait(attempt));
    EXPECT_EQ(waits[0], 1s);
    EXPECT_EQ(waits[1], 2s);
    EXPECT_EQ(waits[2], 4s);
    // With 30 attempts these are 27 waits of 10 s; the 1 + 2 + 4 = 7 s before them make 277 s.
    for (unsigned attempt = 3; attempt < content::dial_attempts; ++attempt) EXPECT_EQ(waits[attempt], 10s);
    EXPECT_EQ(std::accumulate(waits.begin(), waits.end(), 0s), 277s);
}

TEST(DialWithRetries, StopsAtTheFirstAddressThatAnswers) {
    struct Case {
        std::string name;
        std::function<DialOutcome(const std::string&, unsigned)> script;
        std::vector<std::string> dials;
        std::vector<std::chrono::seconds> waits;
    };
    // In the second-attempt case A, B and C are refused, 1 s is waited and A answers; B is not
    // dialled again and no further wait is made.
    const std::vector<Case> cases = {
        {"first at once", [](auto&, unsigned) { return ok(); }, {"A"}, {}},
        {"only the second", [](auto& a, unsigned n) { return a == "B" ? ok() : refused(n); }, {"A", "B"}, {}},
        {"second attempt", [](auto&, unsigned n) { return n == 1 ? ok() : refused(n); }, {"A", "B", "C", "A"}, {1s}},
        {"fourth attempt", [](auto& a, unsigned n) { return n == 3 && a == "C" ? ok() : refused(n); },
         {"A", "B", "C", "A", "B", "C", "A", "B", "C", "A", "B", "C"}, {1s, 2s, 4s}},
    };
    for (const auto& c : cases) {
        Scripted dialer{c.script};
        // A single event in total, so refusals on the way to a success go unreported.
        EXPECT_EQ(dialer.run_task({"A", "B", "C"}), std::vector<ContentEvent>{connected}) << c.name;
        EXPECT_EQ(dialer.dials, c.dials) << c.name;
        EXPECT_EQ(dialer.waits, c.waits) << c.name;
    }
}

TEST(DialWithRetries, FailsAfterThirtyAttemptsWithTheLastErrors) {
    struct Case {
        std::string name;
        std::vector<std::string> addrs;
        std::string error;
    };
    // The message holds the errors of the last round, number 29 counting from zero. An empty list
    // goes through the same waits, and its message ends after the colon.
    const std::vector<Case> cases = {
        {"dial errors", {"A", "B"}, "Kubo に接続できません: A: refused in attempt 29; B: refused in attempt 29"},
        {"invalid addresses", {"X", "Y"}, "Kubo に接続できません: X: invalid multiaddr; Y: invalid multiaddr"},
        {"mixed", {"X", "A"}, "Kubo に接続できません: X: invalid multiaddr; A: refused in attempt 29"},
        {"no address", {}, "Kubo に接続できません: "},
    };
    for (const auto& c : cases) {
        Scripted dialer{[](const std::string& a, unsigned n) {
            // The text for an invalid address is left empty here, so the words in the expected
            // message come from dial_with_retries.
            return a.starts_with("X") || a.starts_with("Y") ? DialOutcome{Kind::invalid_address, ""} : refused(n);
        }};
        EXPECT_EQ(dialer.run_task(c.addrs), (std::vector<ContentEvent>{{ContentEvent::Failed{std::nullopt, c.error}}}))
            << c.name;
        // An invalid address is dialled again in each round too, so X and A together give 60
        // dials.
        EXPECT_EQ(dialer.dials.size(), 30 * c.addrs.size()) << c.name;
        EXPECT_EQ(std::accumulate(dialer.waits.begin(), dialer.waits.end(), 0s), 277s) << c.name;
        EXPECT_EQ(dialer.waits.size(), 30u) << c.name;
    }
}

TEST(DialWithRetries, CancelledDuringAWaitReportsNothing) {
    auto [tx, rx] = async::make_queue<ContentEvent>();
    std::atomic<int> dials = 0;
    content::DialFn dial = [&dials](const std::string&) -> boost::asio::awaitable<DialOutcome> {
        ++dials;
        co_return refused(0);
    };
    content_test::run([&]() -> boost::asio::awaitable<void> {
        async::TaskSet tasks(co_await boost::asio::this_coro::executor);
        const auto id = tasks.spawn(content::dial_with_retries({"A"}, dial, content::timer_wait, std::move(tx)));
        // 100 ms falls inside the first wait of 1 s, so the cancel comes after one dial and before
        // the second round.
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 100ms);
        co_await pause.async_wait(boost::asio::use_awaitable);
        tasks.cancel(id);
        // Waits for the cancelled task to end, so that the checks below see its final output.
        co_await tasks.next_end();
    }());
    EXPECT_EQ(dials, 1);
    EXPECT_TRUE(drain(rx).empty());
}
