#include "object-store/src/callback_token.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using namespace ombix;

namespace test_callback_token {

namespace {

/// Records what happens to it in a shared log: callback removals and its own
/// destruction. Removing an id that is not registered does nothing.
class RecordingNotifier {
public:
    RecordingNotifier(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}
    ~RecordingNotifier()
    {
        m_log.push_back(m_name + " destroyed");
    }
    uint64_t add()
    {
        m_ids.push_back(m_next);
        return m_next++;
    }
    void remove_callback(uint64_t id)
    {
        for (auto it = m_ids.begin(); it != m_ids.end(); ++it) {
            if (*it == id) {
                m_ids.erase(it);
                m_log.push_back(m_name + " removed " + std::to_string(id));
                return;
            }
        }
    }
    size_t registered() const
    {
        return m_ids.size();
    }

private:
    std::string m_name;
    std::vector<std::string>& m_log;
    std::vector<uint64_t> m_ids;
    uint64_t m_next = 0;
};

// The collections' token type is usable where the notifier is only declared.
static_assert(!std::is_copy_constructible_v<CallbackToken>);
static_assert(!std::is_copy_assignable_v<CallbackToken>);
static_assert(std::is_nothrow_move_constructible_v<CallbackToken>);

using Token = BasicCallbackToken<RecordingNotifier>;
using Log = std::vector<std::string>;

struct TokenTest : ::testing::Test {
    Log log;
    std::shared_ptr<RecordingNotifier> make(const char* name)
    {
        return std::make_shared<RecordingNotifier>(name, log);
    }
};

TEST_F(TokenTest, DestructionRemovesTheCallbackBeforeReleasingTheNotifier)
{
    std::weak_ptr<RecordingNotifier> watch;
    {
        auto n = make("a");
        watch = n;
        Token t(n, n->add());
        n.reset();
        // The token alone keeps the notifier alive.
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(log, (Log{"a removed 0", "a destroyed"}));
}

TEST_F(TokenTest, MovedFromTokenRemovesNothing)
{
    auto n = make("a");
    n->add();
    auto moved = std::make_unique<Token>(n, n->add());
    {
        Token taker(std::move(*moved));
        moved.reset(); // the moved-from token goes first
        EXPECT_EQ(n->registered(), 2u);
        EXPECT_TRUE(log.empty());
    }
    EXPECT_EQ(log, (Log{"a removed 1"}));
}

TEST_F(TokenTest, SelfAssignmentKeepsTheCallback)
{
    auto n = make("a");
    Token t(n, n->add());
    Token& same = t;
    t = std::move(same);
    EXPECT_EQ(n->registered(), 1u);
    EXPECT_TRUE(log.empty());
}

TEST_F(TokenTest, AssignmentRemovesTheOldCallbackThenTakesTheOther)
{
    auto a = make("a");
    auto b = make("b");
    Token ta(a, a->add());
    b->add();
    auto tb = std::make_unique<Token>(b, b->add());
    a.reset();
    ta = std::move(*tb);
    // a's callback went, and with it the last reference to a.
    EXPECT_EQ(log, (Log{"a removed 0", "a destroyed"}));
    EXPECT_EQ(b->registered(), 2u);
    tb.reset(); // empty now
    EXPECT_EQ(b->registered(), 2u);
    ta = Token(nullptr, 0);
    EXPECT_EQ(b->registered(), 1u);
    EXPECT_EQ(log.back(), "b removed 1");
}

TEST_F(TokenTest, CallbackAlreadyRemovedByTheNotifierIsIgnored)
{
    auto n = make("a");
    {
        Token t(n, n->add());
        n->remove_callback(0); // as after an error was delivered
    }
    EXPECT_EQ(log, (Log{"a removed 0"}));
}

} // namespace

} // namespace test_callback_token
