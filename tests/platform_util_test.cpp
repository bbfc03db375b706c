// The platform utility library: escape form, string lists, semaphores,
// signals, threads and the allocator's count.
#include "mirqutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Copies each element's text into a std::string before freeing the list, so the result outlives it
// and the tests that count live blocks can call this. A null list becomes an empty vector, which
// is why the null results of split_buf are checked directly elsewhere.
std::vector<std::string> fields_of(const char *text, const char *sep = ":") {
    std::vector<std::string> fields;
    stringlist *list = split_buf(text, sep);
    for (const stringlist *e = list; e; e = e->next) fields.push_back(e->text);
    stringlist_free(&list);
    return fields;
}

// The escaped text and its terminator must fit 256 bytes. A longer one records a test failure
// through EXPECT and, as QuoteSpecials empties a refused buffer, returns the empty text.
std::string quoted(const char *text, const char *chars) {
    char buffer[256];
    EXPECT_NE(QuoteSpecials(text, chars, buffer, sizeof buffer), 0);
    return buffer;
}

// Both columns are C++ literals, so the backslashes are doubled once more in the source: the plain
// text of backslash and colon has two characters, its escaped form four.
struct EscapeCase {
    const char *plain;
    const char *escaped;
};

TEST(EscapeForm, QuotesColonsAndBackslashesAndSplitsBackToThePlainField) {
    const EscapeCase cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a:b", "a\\:b"},
        {"::", "\\:\\:"},
        {"back\\slash", "back\\\\slash"},
        {"end\\", "end\\\\"},
        {"\\:", "\\\\\\:"},
        {"uuid:1234:5678", "uuid\\:1234\\:5678"},
        {"hash#stays", "hash#stays"},
    };
    for (const EscapeCase &c : cases) {
        SCOPED_TRACE(c.plain);
        const std::string escaped = quoted(c.plain, ":");
        EXPECT_EQ(escaped, c.escaped);
        // Between two other fields the escaped text comes back as one field.
        const std::string message = "KW:" + escaped + ":tail";
        const auto fields = fields_of(message.c_str());
        // ASSERT rather than EXPECT, because the lines below index the vector and must not run on
        // a shorter one.
        ASSERT_EQ(fields.size(), 3u);
        EXPECT_EQ(fields[1], c.plain);
        EXPECT_EQ(fields[2], "tail");
    }
}

TEST(EscapeForm, SplitKeepsEmptyFieldsAndALoneTrailingBackslash) {
    // A separator at the end opens one more, empty field: three colons give four fields.
    EXPECT_EQ(fields_of("A::B:"), (std::vector<std::string>{"A", "", "B", ""}));
    EXPECT_EQ(fields_of("A:b\\"), (std::vector<std::string>{"A", "b\\"}));
    // A backslash before any character is dropped and the character kept, not just before a
    // separator or another backslash.
    EXPECT_EQ(fields_of("A:\\x\\y"), (std::vector<std::string>{"A", "xy"}));
    EXPECT_EQ(fields_of("a#b\\#c", "#"), (std::vector<std::string>{"a", "b#c"}));
    // Empty text gives no list at all, not a list of one empty field. The random test further down
    // avoids empty texts for this reason.
    EXPECT_EQ(split_buf("", ":"), nullptr);
    EXPECT_EQ(split_buf(nullptr, ":"), nullptr);
}

// The two escapes must be undone in the reverse order of their making: the elements are escaped
// for the hash first and the colon second, so the message is split at colons first and the
// resulting field at hashes.
TEST(EscapeForm, ListElementsEscapedForHashThenColonSurviveBothSplits) {
    const char *elements[] = {"a#b", "c:d", "e\\f", "#:\\"};
    std::string joined;
    for (const char *e : elements) {
        // The joining hash is added after the escaping, so it stays a bare separator. The
        // emptiness check relies on the first element being non-empty, since an empty one would
        // lose its separator.
        if (!joined.empty()) joined += "#";
        // The element a#b becomes a\#b in the inner call and a\\#b in the outer one, which doubles
        // the new backslash. The colon split turns that back into a\#b, and the hash split into
        // a#b.
        joined += quoted(quoted(e, "#").c_str(), ":");
    }
    const std::string message = "ADDDEV:id:0:" + joined + ":after";
    const auto fields = fields_of(message.c_str());
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[4], "after");
    EXPECT_EQ(fields_of(fields[3].c_str(), "#"), (std::vector<std::string>(std::begin(elements), std::end(elements))));
}

TEST(EscapeForm, QuoteRefusesWhatDoesNotFitAndLeavesTheEmptyText) {
    // Five bytes hold four characters and the terminator, so "abcd" just fits and "abcde" does
    // not.
    char buffer[5];
    EXPECT_NE(QuoteSpecials("abcd", ":", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(QuoteSpecials("abcde", ":", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    // The length after escaping decides: these four characters would fit as they are, but the two
    // added backslashes bring them to six plus the terminator.
    EXPECT_EQ(QuoteSpecials("ab::", ":", buffer, sizeof buffer), 0);
}

// Every buffer size around the escaped length, with guard bytes behind the
// buffer: the text comes out whole exactly when it and its terminator fit,
// and nothing is ever written past size.
TEST(EscapeForm, QuoteFitsExactlyAndNeverWritesPastTheBuffer) {
    struct Case {
        const char *text;
        const char *chars;
        const char *escaped;
    } cases[] = {
        {"", ":", ""},
        {"plain text", ":", "plain text"},
        {":", ":", "\\:"},
        {"a:b\\c", ":", "a\\:b\\\\c"},
        {"\\\\", ":", "\\\\\\\\"},
        {"run:of::colons:", ":", "run\\:of\\:\\:colons\\:"},
        {"a#b:c", "#", "a\\#b:c"},
        {"a#b:c", ":#", "a\\#b\\:c"},
        {"a#b:c", "##::", "a\\#b\\:c"},  // repeats in chars change nothing
        {"x:\\y", "", "x:\\\\y"},        // no chars: backslashes still doubled
        {"x:\\y", nullptr, "x:\\\\y"},
        {"\xff\x80:", ":\x80", "\xff\\\x80\\:"},  // high bytes count as characters
    };
    constexpr size_t kGuard = 8;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const size_t need = std::strlen(c.escaped) + 1;
        // Covers sizes on both sides of the limit. A single colon escapes to two characters, so
        // need is 3: sizes 1 and 2 must be refused, 3 to 5 accepted.
        for (size_t size = 1; size <= need + 2; ++size) {
            SCOPED_TRACE(size);
            // The whole room is filled with a byte that no case contains, so a stray terminator
            // written one place too far shows up in the guard comparison as well.
            std::vector<char> room(size + kGuard, '\x7f');
            const int ok = QuoteSpecials(c.text, c.chars, room.data(), size);
            if (size >= need) {
                EXPECT_NE(ok, 0);
                EXPECT_STREQ(room.data(), c.escaped);
            } else {
                EXPECT_EQ(ok, 0);
                EXPECT_STREQ(room.data(), "");
            }
            EXPECT_EQ(std::string(room.data() + size, kGuard), std::string(kGuard, '\x7f'));
        }
    }
}

// A long text with the escaped characters in runs of every length comes back
// from split_buf as the same single field.
TEST(EscapeForm, LongTextsSurviveQuoteAndSplit) {
    std::string text;
    // Each round adds 0 to 36 letters and then a colon, or a backslash when run divides by three.
    // Round 36 ends in a backslash and round 37 adds no letters, so there a backslash stands
    // directly before a colon.
    for (int run = 0; run < 300; ++run)
        text += std::string(static_cast<size_t>(run % 37), 'a' + run % 26) + (run % 3 ? ":" : "\\");
    // In the worst case each character gains a backslash, hence twice the length, plus one for the
    // terminator.
    std::vector<char> buffer(text.size() * 2 + 1);
    ASSERT_NE(QuoteSpecials(text.c_str(), ":", buffer.data(), buffer.size()), 0);
    const std::string message = "KW:" + std::string(buffer.data()) + ":tail";
    const auto fields = fields_of(message.c_str());
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[1], text);
    // One byte short of the escaped length and its terminator: refused.
    const size_t escaped = std::strlen(buffer.data());
    EXPECT_EQ(QuoteSpecials(text.c_str(), ":", buffer.data(), escaped), 0);
}

// The splitting rule one character at a time, as the reference the faster
// split must agree with.
std::vector<std::string> reference_split(const std::string &text, char sep) {
    std::vector<std::string> fields;
    std::string field;
    // The index runs one step past the text, where c becomes the terminator. That step closes the
    // last field and ends the loop, so the result has one field more than there are unescaped
    // separators, and empty text gives one empty field.
    for (size_t i = 0;; ++i) {
        const char c = i < text.size() ? text[i] : '\0';
        if (c == '\\' && i + 1 < text.size()) {
            field += text[++i];
        } else if (c == sep || c == '\0') {
            fields.push_back(field);
            if (c == '\0') break;
            field.clear();
        } else {
            field += c;
        }
    }
    return fields;
}

std::vector<std::string> fields_one_by_one(const char *text, const char *sep) {
    std::vector<std::string> fields;
    // Removing escapes can only shorten a field, so a buffer of the text's length plus terminator
    // holds any of them uncut.
    std::vector<char> buffer(std::strlen(text) + 1);
    // split_field returns the start of the next field, or null after the last. After a trailing
    // separator it points at the terminator, and one more pass yields the final empty field.
    for (const char *p = text; p;) {
        p = split_field(p, sep, buffer.data(), buffer.size());
        fields.emplace_back(buffer.data());
    }
    return fields;
}

// Random texts dense in separators and backslashes, also a backslash as the
// separator and at the very end: split_buf and split_field give the
// reference's fields.
TEST(EscapeForm, SplitAgreesWithTheCharacterByCharacterRule) {
    // The fixed seed makes each run test the same texts, so a failure can be repeated.
    std::mt19937 random(16);
    // The literal holds six characters, the last two both backslashes, so about a third of the
    // text is backslashes. The sizeof below counts the terminator too, hence the minus one.
    const char alphabet[] = "ab:#\\\\";
    const char *separators[] = {":", "#", "\\", ""};
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 1 to 24. Zero is left out because split_buf gives null for empty text
        // where the reference gives one empty field.
        std::string text(1 + random() % 24, 'a');
        for (char &c : text) c = alphabet[random() % (sizeof alphabet - 1)];
        const char *sep = separators[round % 4];
        SCOPED_TRACE(text + " split at '" + sep + "'");
        // A separator string without a character is expected to split at colons.
        const auto expected = reference_split(text, *sep ? *sep : ':');
        ASSERT_EQ(fields_of(text.c_str(), sep), expected);
        ASSERT_EQ(fields_one_by_one(text.c_str(), sep), expected);
    }
}

TEST(EscapeForm, SplitFieldCutsToItsBufferAndMaySkip) {
    struct Case {
        size_t size;
        const char *field;
    } cases[] = {{1, ""}, {2, "a"}, {3, "a:"}, {4, "a:b"}, {5, "a:b\\"}, {6, "a:b\\"}};
    const char *text = "a\\:b\\\\:next";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<char> room(c.size + 4, '\x7f');
        const char *next = split_field(text, ":", room.data(), c.size);
        EXPECT_STREQ(room.data(), c.field);
        EXPECT_EQ(std::string(room.data() + c.size, 4), std::string(4, '\x7f'));
        EXPECT_STREQ(next, "next") << "a cut field still ends where it ends";
    }
    // A null buffer of size zero skips a field without storing it.
    EXPECT_STREQ(split_field(text, ":", nullptr, 0), "next");
    // Starts non-empty, so the check for "" shows that split_field writes a terminator even when
    // there is no text.
    char field[8] = "x";
    EXPECT_EQ(split_field("", ":", field, sizeof field), nullptr);
    EXPECT_STREQ(field, "");
    EXPECT_EQ(split_field(nullptr, ":", field, sizeof field), nullptr);
}

// Whichever allocation fails, split_buf gives nothing and keeps nothing.
TEST(EscapeForm, SplitLeavesNothingBehindWhenAnAllocationFails) {
    const char *text = "KW:one:t\\:wo::last";
    const long before = slab_live_blocks();
    // The text has five fields, and a failure at any of the first ten allocations must make the
    // whole split fail, whether it comes early or after several elements already exist.
    for (long skip = 0; skip < 10; ++skip) {
        SCOPED_TRACE(skip);
        // Lets skip allocations succeed and makes the one after them fail.
        slab_fail_after(skip, 1);
        stringlist *list = split_buf(text, ":");
        // Ends the failure mode before anything else allocates, so a leftover failure cannot reach
        // later code.
        slab_fail_after(0, 0);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(slab_live_blocks(), before);
        stringlist_free(&list);
    }
    EXPECT_EQ(fields_of(text), (std::vector<std::string>{"KW", "one", "t:wo", "", "last"}));
}

TEST(StringList, AppendCopyJoinAndFreeBalanceTheAllocator) {
    const long before = slab_live_blocks();
    stringlist *list = nullptr;
    ASSERT_EQ(stringlist_append_string(&list, "one"), 0);
    ASSERT_EQ(stringlist_append_string(&list, ""), 0);
    ASSERT_EQ(stringlist_append_string(&list, "three"), 0);
    EXPECT_EQ(stringlist_len(list), 3u);
    // The length is counted from the element passed in, so a pointer into the middle measures the
    // rest of the list.
    EXPECT_EQ(stringlist_len(list->next), 2u);
    stringlist *copy = stringlist_copy(list);
    char *joined = stringlist_join(copy, "#");
    // The empty middle element still gets its separators, which leaves two hashes side by side.
    EXPECT_STREQ(joined, "one##three");
    // The copy has its own text, so the two lists can be freed in either order.
    EXPECT_NE(copy->text, list->text);
    // The joined text is a separate block that the caller must free, or the final count would not
    // match.
    slab_cbcontext_free(joined, __FILE__, __LINE__);
    stringlist_free(&copy);
    stringlist_free(&list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(slab_live_blocks(), before);
}

TEST(StringList, FailedAllocationsLeaveNothingHalfBuilt) {
    stringlist *list = nullptr;
    stringlist_append_string(&list, "a");
    stringlist_append_string(&list, "b");
    // Taken after both appends, so the count includes the original list and any difference comes
    // from the copy alone.
    const long before = slab_live_blocks();
    slab_fail_after(2, 1);  // the second element of the copy fails
    EXPECT_EQ(stringlist_copy(list), nullptr);
    slab_fail_after(0, 0);
    EXPECT_EQ(slab_live_blocks(), before);
    stringlist_free(&list);
}

TEST(Semaphore, IsAMutexThatAnotherThreadMayRelease) {
    csem_t sem = csem_alloc(1, 1, "test");
    ASSERT_NE(sem, 0u);
    ASSERT_EQ(csem_p(sem), 0);
    // The only unit is already taken, so this call must block. The time-out below is the evidence
    // that it is still waiting.
    auto second = std::async(std::launch::async, [&] { return csem_p(sem); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The unit is given back by a thread that did not take it, so the semaphore must not be tied
    // to an owner.
    std::thread([&] { csem_v(sem); }).join();
    EXPECT_EQ(second.get(), 0);
    csem_v(sem);
    csem_v(sem);  // releasing a free semaphore does not make room for two
    ASSERT_EQ(csem_p(sem), 0);
    auto third = std::async(std::launch::async, [&] { return csem_p(sem); });
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Freed while the third thread still waits. A future from std::async joins its thread when
    // destroyed, so a waiter left behind would hang the test.
    csem_free(sem);
    EXPECT_EQ(third.get(), -1) << "a waiter on a freed semaphore is let go with a failure";
    EXPECT_EQ(csem_p(sem), -1);
    EXPECT_EQ(csem_v(sem), -1);
}

TEST(Semaphore, RefusesBadCountsAndNeverGrowsBeyondItsMaximum) {
    EXPECT_EQ(csem_alloc(-1, 1, "negative"), 0u);
    EXPECT_EQ(csem_alloc(0, 0, "no room"), 0u);
    EXPECT_EQ(csem_alloc(2, 1, "over"), 0u);
    csem_t sem = csem_alloc(0, 2, "two");
    ASSERT_NE(sem, 0u);
    auto first = std::async(std::launch::async, [&] { return csem_p(sem); });
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "starts empty";
    EXPECT_EQ(csem_v(sem), 0);
    EXPECT_EQ(first.get(), 0);
    // The count is 0 here and the maximum 2: the first two gives fill it, and the other two add
    // nothing yet still report success. Two takes then pass and a third blocks.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(csem_v(sem), 0);  // the last two find it full
    EXPECT_EQ(csem_p(sem), 0);
    EXPECT_EQ(csem_p(sem), 0);
    auto third = std::async(std::launch::async, [&] { return csem_p(sem); });
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    csem_v(sem);
    EXPECT_EQ(third.get(), 0);
    csem_free(sem);
}

// Many threads take and give semaphores of one and of three units: never
// more holders than units, and what one holder wrote the next one sees
// (ThreadSanitizer reports a hand-over without ordering).
TEST(Semaphore, ManyThreadsNeverHoldMoreThanItsUnits) {
    for (int units : {1, 3}) {
        SCOPED_TRACE(units);
        csem_t sem = csem_alloc(units, units, "units");
        ASSERT_NE(sem, 0u);
        constexpr int kThreads = 16, kRounds = 3000;
        std::atomic<int> holders{0}, most{0}, failures{0};
        long guarded = 0;  // written only under the one-unit semaphore
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kRounds; ++i) {
                    if (csem_p(sem) != 0) {
                        ++failures;
                        return;
                    }
                    // Raised after the take and lowered before the give, so the counter cannot
                    // exceed the real number of holders. Lowering it after the give would let the
                    // next holder be counted first and show two on one unit.
                    const int now = ++holders;
                    // Raises most to now unless it is already as high. A failed exchange reloads
                    // seen with the current value, so the loop ends once this thread or another
                    // has stored enough.
                    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                    }
                    // A plain increment, so it is limited to one unit: with three, several holders
                    // would write at once.
                    if (units == 1) ++guarded;
                    --holders;
                    if (csem_v(sem) != 0) ++failures;
                }
            });
        for (auto &thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_LE(most.load(), units);
        EXPECT_GE(most.load(), 1);
        if (units == 1) {
            // 16 threads of 3000 rounds make 48000; an increment lost between two holders would
            // lower the sum.
            EXPECT_EQ(guarded, long{kThreads} * kRounds);
        }
        csem_free(sem);
    }
}

TEST(Semaphore, FreeLetsEveryWaiterGoAndItsHandleNamesNothingAfter) {
    csem_t sem = csem_alloc(0, 1, "empty");
    ASSERT_NE(sem, 0u);
    std::vector<std::future<int>> waiters;
    for (int i = 0; i < 8; ++i) waiters.push_back(std::async(std::launch::async, [&] { return csem_p(sem); }));
    // Gives the threads time to block. One that arrives after the free still gets -1, so the
    // outcome does not depend on the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    csem_free(sem);
    for (auto &waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(waiter.get(), -1);
    }
    // The next semaphore gets another handle, and the stale one reaches it
    // neither by a give nor by a take.
    csem_t newer = csem_alloc(0, 1, "newer");
    ASSERT_NE(newer, 0u);
    EXPECT_NE(newer, sem);
    // A freed handle, zero, and a number well beyond the newest handle. Freeing them must not
    // disturb the newer semaphore, which the take below confirms by blocking until its own give.
    for (csem_t stale : {sem, csem_t{0}, newer + 1000}) {
        EXPECT_EQ(csem_v(stale), -1);
        EXPECT_EQ(csem_p(stale), -1);
        csem_free(stale);
    }
    auto take = std::async(std::launch::async, [&] { return csem_p(newer); });
    EXPECT_EQ(take.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    csem_v(newer);
    EXPECT_EQ(take.get(), 0);
    csem_free(newer);
}

// Freed while threads take and give it in a loop: each call either works or
// fails cleanly, and every thread comes out (AddressSanitizer reports a use
// of the freed semaphore).
TEST(Semaphore, FreedUnderManyThreadsTakingAndGiving) {
    for (int round = 0; round < 20; ++round) {
        csem_t sem = csem_alloc(1, 1, "busy");
        ASSERT_NE(sem, 0u);
        std::vector<std::future<int>> users;
        for (int t = 0; t < 8; ++t)
            users.push_back(std::async(std::launch::async, [sem] {
                int taken = 0;
                // Ends only when a take fails, which here means the semaphore was freed. The
                // result of the give is ignored, since the free may fall between the two calls.
                while (csem_p(sem) == 0) {
                    ++taken;
                    csem_v(sem);
                }
                return taken;
            }));
        // Varies the pause from 0 to 4 milliseconds, so the free lands at different points, from
        // threads just starting to threads in full use.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        csem_free(sem);
        for (auto &user : users) ASSERT_EQ(user.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(csem_p(sem), -1);
    }
}

TEST(Signal, AFireBeforeThePollIsKeptAndAStaleFireIsHarmless) {
    usignal_t signal = u_signal_add();
    ASSERT_NE(signal, 0u);
    // Poll has three results: 0 when the time runs out, 1 when fired, and -1 for a signal that has
    // been removed. A time-out of 0 just asks.
    EXPECT_EQ(u_signal_poll(signal, 0), 0);
    u_signal_fire(signal);
    EXPECT_EQ(u_signal_poll(signal, 1000), 1);
    EXPECT_EQ(u_signal_poll(signal, 10), 0) << "one fire wakes one poll";
    std::thread([&] { u_signal_fire(signal); }).join();
    EXPECT_EQ(u_signal_poll(signal, 1000), 1);
    u_signal_remove(signal);
    // Firing a removed signal or handle zero must do nothing, because a firing thread may still
    // hold the handle after the owner removed it.
    u_signal_fire(signal);
    u_signal_fire(0);
    EXPECT_EQ(u_signal_poll(signal, 10), -1);
}

// Unfired, a poll waits out its whole time-out; a fire from any of many
// threads ends it early.
TEST(Signal, PollWaitsItsTimeOutUnlessFired) {
    usignal_t signal = u_signal_add();
    ASSERT_NE(signal, 0u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(u_signal_poll(signal, 30), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    std::vector<std::thread> firing;
    for (int t = 0; t < 8; ++t) firing.emplace_back([signal] { u_signal_fire(signal); });
    // Whichever of the eight fires arrives first ends this poll, even if it came before the poll
    // began. The threads are joined before the signal is removed.
    EXPECT_EQ(u_signal_poll(signal, 10000), 1);
    for (auto &thread : firing) thread.join();
    u_signal_remove(signal);
}

std::atomic<bool> release_thread{false};

// The argument must point to an atomic int that outlives the thread. Storing 1 proves the entry
// ran with that argument, and the thread then stays alive until release_thread is set.
int wait_for_release(void *arg) {
    static_cast<std::atomic<int> *>(arg)->store(1);
    while (!release_thread.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

TEST(Thread, RunsUntilItsEntryReturnsAndTheHandleMayGoFirst) {
    std::atomic<int> entered{0};
    cthread *thread = cthread_create(wait_for_release, &entered);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(cthread_running(thread), 0);
    ASSERT_EQ(cthread_start(thread), 0);
    EXPECT_NE(cthread_start(thread), 0) << "a thread starts once";
    // Reliable without a pause, because the entry cannot return before release_thread is set on
    // the next line.
    EXPECT_NE(cthread_running(thread), 0);
    release_thread.store(true);
    // Waits at least two seconds in all for the thread to finish, so a stuck thread fails the
    // check below instead of looping forever.
    for (int i = 0; i < 2000 && cthread_running(thread); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(cthread_running(thread), 0);
    EXPECT_EQ(entered.load(), 1);
    cthread_free(thread);
}

TEST(Allocator, CountsLiveBlocksAndFailsOnRequest) {
    const long before = slab_live_blocks();
    void *block = slab_dcalloc(1, 16, __FILE__, __LINE__);
    char *text = slab_dstrdup("x", __FILE__, __LINE__);
    EXPECT_EQ(slab_live_blocks(), before + 2);
    // The last of the 16 bytes, so the block must be zeroed to its end.
    EXPECT_EQ(static_cast<unsigned char *>(block)[15], 0);
    // No allocation is let through first, so the very next one fails and uses up the single
    // failure. It adds nothing to the count, and freeing the two earlier blocks restores the
    // starting value.
    slab_fail_after(0, 1);
    EXPECT_EQ(slab_dcalloc(1, 8, __FILE__, __LINE__), nullptr);
    EXPECT_NE(text, nullptr);
    slab_cbcontext_free(block, __FILE__, __LINE__);
    slab_cbcontext_free(text, __FILE__, __LINE__);
    EXPECT_EQ(slab_live_blocks(), before);
}

}  // namespace
