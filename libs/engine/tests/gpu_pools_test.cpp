// The renderer's handle accounting: the budget that keeps its objects within the driver's pools
// (given-back handles held until the driver caught up, a bound on what one frame makes, one
// report of the first refusal) and the objects shared between users of equal keys.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "render/gpu_pools.hpp"

namespace engine {
void PrintTo(const PoolUse& u, std::ostream* os) { *os << "{" << u.small << ", " << u.medium << ", " << u.large << "}"; }
}  // namespace engine

namespace {

using engine::PoolBudget;
using engine::PoolCharge;
using engine::PoolUse;
namespace pool_use = engine::pool_use;

TEST(PoolBudget, EachPoolHasItsOwnLimit) {
    struct Case {
        const char* name;
        PoolUse held;  // taken first
        PoolUse asked;
        bool fits;
    };
    const PoolUse limit{10, 20, 5};
    const std::vector<Case> cases = {
        {"empty, up to every limit", {}, limit, true},
        {"one small past", {}, {11, 0, 0}, false},
        {"one medium past", {}, {0, 21, 0}, false},
        {"one large past", {}, {0, 0, 6}, false},
        {"the rest of each pool", {4, 10, 2}, {6, 10, 3}, true},
        {"a full large pool refuses a texture", {0, 0, 5}, pool_use::texture, false},
        {"a full large pool takes an index buffer", {0, 0, 5}, pool_use::index_buffer, true},
        {"a mesh in a nearly full small pool", {7, 0, 0}, pool_use::mesh, false},
        {"a mesh with room", {6, 0, 4}, pool_use::mesh, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolBudget budget(limit, 1000);
        PoolCharge first = budget.take(c.held);
        ASSERT_TRUE(first);
        EXPECT_EQ(budget.fits(c.asked), c.fits);
        PoolCharge second = budget.take(c.asked);
        EXPECT_EQ(bool(second), c.fits);
        EXPECT_EQ(budget.held(), c.fits ? c.held + c.asked : c.held);
        EXPECT_EQ(budget.first_refusal(), !c.fits);
    }
}

TEST(PoolBudget, HandlesGivenBackCountUntilTheDriverCaughtUp) {
    PoolBudget budget({0, 3, 0}, 1000);
    std::optional<PoolCharge> a = budget.take(pool_use::renderable(2));
    PoolCharge b = budget.take(pool_use::renderable(1));
    ASSERT_TRUE(*a && b);
    a.reset();
    // Destroyed, but the pool has the handles only once the driver ran the destroys.
    EXPECT_EQ(budget.held(), pool_use::renderable(1));
    EXPECT_EQ(budget.returning(), pool_use::renderable(2));
    EXPECT_FALSE(budget.take(pool_use::renderable(1)));
    budget.driver_caught_up();
    EXPECT_EQ(budget.returning(), PoolUse{});
    EXPECT_TRUE(budget.take(pool_use::renderable(2)));
}

TEST(PoolBudget, OneFrameMakesABoundedNumberOfHandles) {
    PoolBudget budget({100, 100, 100}, 4);
    std::vector<PoolCharge> made;
    for (int i = 0; i < 4; ++i) made.push_back(budget.take(pool_use::renderable(1)));
    for (const PoolCharge& c : made) EXPECT_TRUE(c);
    EXPECT_FALSE(budget.admits(pool_use::renderable(1)));
    EXPECT_FALSE(budget.take(pool_use::texture));
    // Not a lack of room: nothing to report, and the next frame goes on.
    EXPECT_FALSE(budget.first_refusal());
    budget.driver_caught_up();
    made.push_back(budget.take(pool_use::mesh));  // 5 handles: over the bound, but the frame's first
    EXPECT_TRUE(made.back());
    EXPECT_FALSE(budget.take(pool_use::texture));
    budget.driver_caught_up();
    made.push_back(budget.take(pool_use::texture));
    EXPECT_TRUE(made.back());
    EXPECT_EQ(budget.held(), 4 * pool_use::renderable(1) + pool_use::mesh + pool_use::texture);
}

TEST(PoolBudget, TheFirstRefusalIsReportedOnce) {
    PoolBudget budget({1, 0, 0}, 1000);
    EXPECT_FALSE(budget.first_refusal());
    EXPECT_TRUE(budget.take(pool_use::index_buffer));
    EXPECT_FALSE(budget.take(pool_use::index_buffer));
    EXPECT_FALSE(budget.admits(pool_use::index_buffer));
    EXPECT_TRUE(budget.first_refusal());
    EXPECT_FALSE(budget.take(pool_use::index_buffer));
    EXPECT_FALSE(budget.first_refusal());
}

TEST(PoolCharge, GivesItsHandlesBackOnceWhereverItMoved) {
    PoolBudget budget({10, 10, 10}, 1000);
    PoolCharge a = budget.take(pool_use::material_instance);
    PoolCharge b = std::move(a);
    EXPECT_FALSE(a);
    a.reset();  // moved from: gives nothing back
    EXPECT_EQ(budget.held(), pool_use::material_instance);
    PoolCharge c = budget.take(pool_use::texture);
    c = std::move(b);  // the texture's handle goes back; the instance's stays held
    EXPECT_EQ(budget.held(), pool_use::material_instance);
    EXPECT_EQ(budget.returning(), pool_use::texture);
    c.reset();
    EXPECT_EQ(budget.held(), PoolUse{});
    EXPECT_EQ(budget.returning(), pool_use::texture + pool_use::material_instance);
}

// A shared object that records when it is made and destroyed.
struct Tracked {
    std::string name;
    std::vector<std::string>* log;
    Tracked(std::string n, std::vector<std::string>& l) : name(std::move(n)), log(&l) { log->push_back("make " + name); }
    Tracked(Tracked&& o) noexcept : name(std::move(o.name)), log(std::exchange(o.log, nullptr)) {}
    ~Tracked() {
        if (log) log->push_back("drop " + name);
    }
};

class SharedObjectsTest : public ::testing::Test {
protected:
    using Store = engine::SharedObjects<std::string, Tracked>;
    Store::Ref take(const std::string& key) {
        return store.acquire(key, [&] { return std::optional<Tracked>(std::in_place, key, log); });
    }
    std::vector<std::string> log;
    Store store;
};

TEST_F(SharedObjectsTest, EqualKeysShareOneObjectThatGoesWithItsLastUserAtCollect) {
    auto a = take("red");
    auto b = take("red");
    auto c = take("blue");
    EXPECT_EQ(&*a, &*b);
    EXPECT_EQ(a.key(), "red");
    EXPECT_EQ(store.size(), 2u);
    a.reset();
    store.collect();
    EXPECT_EQ(log, (std::vector<std::string>{"make red", "make blue"}));  // b still uses red
    b.reset();
    c.reset();
    EXPECT_EQ(store.size(), 2u);  // kept until collected
    store.collect();
    EXPECT_EQ(log, (std::vector<std::string>{"make red", "make blue", "drop red", "drop blue"}));
    EXPECT_EQ(store.size(), 0u);
    EXPECT_FALSE(store.contains("red"));
}

TEST_F(SharedObjectsTest, ALetGoKeyTakenAgainBeforeCollectKeepsItsObject) {
    auto a = take("red");
    Tracked* first = &*a;
    a.reset();
    auto again = take("red");
    store.collect();
    EXPECT_EQ(&*again, first);
    EXPECT_EQ(log, (std::vector<std::string>{"make red"}));
    // Moved references count once.
    auto moved = std::move(again);
    EXPECT_FALSE(again);
    again.reset();
    store.collect();
    EXPECT_TRUE(store.contains("red"));
    moved = take("blue");  // assigned over: red's last user is gone
    store.collect();
    EXPECT_EQ(log, (std::vector<std::string>{"make red", "make blue", "drop red"}));
}

TEST_F(SharedObjectsTest, NothingIsStoredWhenTheMakerGivesNothing) {
    auto none = store.acquire("red", [] { return std::optional<Tracked>(); });
    EXPECT_FALSE(none);
    EXPECT_FALSE(store.contains("red"));
    // Many keys later (the table grows), references taken before still reach their objects.
    auto red = take("red");
    std::vector<Store::Ref> others;
    for (int i = 0; i < 200; ++i) others.push_back(take("k" + std::to_string(i)));
    EXPECT_EQ(red->name, "red");
    EXPECT_EQ(red.key(), "red");
}

}  // namespace
