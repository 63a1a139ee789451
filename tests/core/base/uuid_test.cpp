#include "core/base/uuid.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <unordered_set>
#include <vector>

namespace tolvex {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ReadsEveryStandardFormInEitherCase) {
    const char* inputs[] = {
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "67E5504410B1426F9247BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "{67E55044-10b1-426F-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        auto id = Uuid::parse(input);
        ASSERT_TRUE(id.has_value()) << id.error().display();
        EXPECT_EQ(id->to_string(), kCanonical);
        EXPECT_EQ(id->simple(), "67e5504410b1426f9247bb680e5fe0c8");
    }
}

TEST(Uuid, RejectsMalformedTextWithTheReason) {
    using K = UuidError::Kind;
    struct Case {
        const char* input;
        K kind;
        const char* display;
    };
    const Case cases[] = {
        {"", K::InvalidLength, "invalid length: expected 32 hexadecimal digits, found 0"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", K::InvalidGroupLength,
         "invalid group length in group 5: expected 12 digits, found 11"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8a", K::InvalidGroupLength,
         "invalid group length in group 5: expected 12 digits, found 13"},
        {"67e5504410b1426f9247bb680e5fe0c", K::InvalidLength,
         "invalid length: expected 32 hexadecimal digits, found 31"},
        {"67e5504410b1426f9247bb680e5fe0c8a", K::InvalidLength,
         "invalid length: expected 32 hexadecimal digits, found 33"},
        {"67e55044-10b1-426f-9247-bb680e5fe0g8", K::InvalidCharacter,
         "invalid character: expected a hexadecimal digit or `-`, found `g` at 35"},
        {"67e55044 10b1-426f-9247-bb680e5fe0c8", K::InvalidCharacter,
         "invalid character: expected a hexadecimal digit or `-`, found ` ` at 9"},
        {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9", K::InvalidCharacter,
         "invalid character: expected a hexadecimal digit or `-`, found `\xc3\xa9` at 35"},
        {"67e5504410b1-426f-9247-bb680e5fe0c8", K::InvalidGroupCount,
         "invalid group count: expected 5 groups, found 4"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", K::InvalidGroupLength,
         "invalid group length in group 1: expected 8 digits, found 7"},
        {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", K::InvalidGroupCount,
         "invalid group count: expected 5 groups, found 6"},
        {"67e55044-10b1-426f-9247bb680e5fe0c8-", K::InvalidGroupLength,
         "invalid group length in group 4: expected 4 digits, found 16"},
        // The braced and URN forms wrap only the hyphenated form.
        {"{67e5504410b1426f9247bb680e5fe0c8}", K::InvalidGroupCount,
         "invalid group count: expected 5 groups, found 1"},
        {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", K::InvalidGroupCount,
         "invalid group count: expected 5 groups, found 1"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8", K::UnclosedBrace, "missing closing `}`"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8}", K::InvalidCharacter,
         "invalid character: expected a hexadecimal digit or `-`, found `}` at 37"},
        // The prefix is lower case only; the digits after it may be of either case.
        {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", K::InvalidCharacter,
         "invalid character: expected a hexadecimal digit or `-`, found `U` at 1"},
        {"uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", K::InvalidCharacter,
         "invalid character: expected a hexadecimal digit or `-`, found `u` at 1"},
        {"67e55044-10b1-426f-9247-bb680e5fe0\n8", K::InvalidCharacter,
         "invalid character: expected a hexadecimal digit or `-`, found `\\n` at 35"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto id = Uuid::parse(c.input);
        ASSERT_FALSE(id.has_value()) << id->to_string();
        EXPECT_EQ(id.error().kind(), c.kind);
        EXPECT_EQ(id.error().display(), c.display);
    }
}

TEST(Uuid, OrdersByBytesLikeTheLowerCaseText) {
    std::vector<Uuid> ids;
    for (int i = 0; i < 200; ++i) ids.push_back(Uuid::new_v4());
    ids.push_back(Uuid::nil());
    ids.push_back(Uuid::from_u64_pair(~0ULL, ~0ULL));
    ids.push_back(Uuid::from_u64_pair(0x7f00000000000000ULL, 0));
    ids.push_back(Uuid::from_u64_pair(0x8000000000000000ULL, 0));

    std::vector<Uuid> by_id = ids;
    std::sort(by_id.begin(), by_id.end());
    std::vector<Uuid> by_text = ids;
    std::sort(by_text.begin(), by_text.end(),
              [](const Uuid& a, const Uuid& b) { return a.to_string() < b.to_string(); });
    EXPECT_EQ(by_id, by_text);
}

TEST(Uuid, FixedIdsAndValueOperations) {
    constexpr Uuid fixed = Uuid::from_literal("67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(fixed, *Uuid::parse(kCanonical));
    EXPECT_EQ(fixed, Uuid::from_u64_pair(0x67e5504410b1426fULL, 0x9247bb680e5fe0c8ULL));
    EXPECT_EQ(fixed.version(), 4);
    EXPECT_EQ(fmt::format("[{}]", fixed), fmt::format("[{}]", kCanonical));
    EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(Uuid().is_nil());
    EXPECT_FALSE(fixed.is_nil());
    EXPECT_EQ(Uuid::namespace_dns().to_string(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(Uuid::namespace_url().to_string(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");

    std::unordered_set<Uuid> set{fixed, *Uuid::parse("{67E55044-10B1-426F-9247-BB680E5FE0C8}")};
    EXPECT_EQ(set.size(), 1u);
}

void expect_rfc_variant(const Uuid& id) { EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80) << id.to_string(); }

TEST(Uuid, RandomIdsCarryVersionFourAndDiffer) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        const Uuid id = Uuid::new_v4();
        EXPECT_EQ(id.version(), 4);
        expect_rfc_variant(id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, RandomIdsOfThreadsAndOfAForkedChildDiffer) {
    // Each thread draws from a block of its own; no two blocks overlap.
    std::vector<Uuid> ids(8 * 200);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t) {
        threads.emplace_back([&ids, t] {
            for (std::size_t i = 0; i < 200; ++i) ids[t * 200 + i] = Uuid::new_v4();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::unordered_set<Uuid>(ids.begin(), ids.end()).size(), ids.size());

    // A forked child starts with a copy of the parent's block: it must not
    // hand out the ids the parent is about to make.
    (void)Uuid::new_v4(); // the block now holds bytes still to be handed out
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Uuid::Bytes out[2] = {Uuid::new_v4().bytes(), Uuid::new_v7().bytes()};
        const bool written = ::write(fds[1], out, sizeof out) == static_cast<ssize_t>(sizeof out);
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    const Uuid parent_v4 = Uuid::new_v4();
    const Uuid parent_v7 = Uuid::new_v7();
    Uuid::Bytes in[2]{};
    std::size_t got = 0;
    auto* p = reinterpret_cast<char*>(in);
    while (got < sizeof in) {
        const ssize_t n = ::read(fds[0], p + got, sizeof in - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, sizeof in);
    EXPECT_NE(Uuid(in[0]), parent_v4);
    // The time-ordered ids share the millisecond and counter; their random
    // tails must differ.
    EXPECT_NE(Uuid(in[1]), parent_v7);
}

TEST(Uuid, NameBasedIdsMatchKnownValues) {
    const Uuid dns = Uuid::new_v5(Uuid::namespace_dns(), "python.org");
    EXPECT_EQ(dns.to_string(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
    EXPECT_EQ(dns.version(), 5);
    expect_rfc_variant(dns);
    EXPECT_EQ(Uuid::new_v5(Uuid::namespace_url(), "https://www.example.com/").to_string(),
              "3d3ed9d2-aa3d-5fa6-90e8-ed662e90f559");
    EXPECT_EQ(Uuid::new_v5(Uuid::namespace_dns(), "python.org"), dns);
    EXPECT_NE(Uuid::new_v5(Uuid::namespace_url(), "python.org"), dns);
    EXPECT_NE(Uuid::new_v5(Uuid::namespace_dns(), "python.org."), dns);
}

std::uint64_t millis_of(const Uuid& id) {
    std::uint64_t ms = 0;
    for (int i = 0; i < 6; ++i) ms = (ms << 8) | id.bytes()[static_cast<std::size_t>(i)];
    return ms;
}

TEST(Uuid, TimeOrderedIdsIncreaseWithinOneMillisecond) {
    UuidV7Generator gen;
    constexpr std::uint64_t kMs = 1'714'558'830'123;
    Uuid previous = gen.next(kMs);
    EXPECT_EQ(millis_of(previous), kMs);
    for (int i = 0; i < 10000; ++i) {
        const Uuid id = gen.next(kMs);
        ASSERT_LT(previous, id) << i;
        ASSERT_EQ(id.version(), 7);
        expect_rfc_variant(id);
        previous = id;
    }
    // The counter never had to spill into the next millisecond.
    EXPECT_EQ(millis_of(previous), kMs);
}

TEST(Uuid, TimeOrderedIdsIncreaseWhenTheClockStepsBack) {
    UuidV7Generator gen;
    const Uuid a = gen.next(5000);
    const Uuid b = gen.next(4000); // clock stepped back one second
    const Uuid c = gen.next(4000);
    const Uuid d = gen.next(5001); // and caught up again
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    EXPECT_EQ(millis_of(b), 5000u);
    EXPECT_EQ(millis_of(c), 5000u);
    EXPECT_EQ(millis_of(d), 5001u);
}

TEST(Uuid, ProcessWideTimeOrderedIdsIncreaseAcrossCalls) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    Uuid previous = Uuid::new_v7();
    EXPECT_GE(millis_of(previous), static_cast<std::uint64_t>(before));
    for (int i = 0; i < 10000; ++i) {
        const Uuid id = Uuid::new_v7();
        ASSERT_LT(previous, id) << i;
        previous = id;
    }
}

} // namespace
} // namespace tolvex
