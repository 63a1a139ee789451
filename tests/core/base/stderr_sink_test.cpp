#include "core/base/stderr_sink.hpp"

#include "support/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace tolvex {
namespace {

using test::StderrCapture;

TEST(StderrSink, CaptureCollectsLinesInOrder) {
    StderrCapture capture;
    eprint_line("[persistence] first");
    eprint_area("[Tolvex]", "migration skipped");
    eprint_line("");
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"[persistence] first", "[Tolvex] migration skipped", ""}));
    capture.clear();
    eprint_line("after clear");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"after clear"});
}

TEST(StderrSink, NestedCapturesRestoreTheOuterOne) {
    StderrCapture outer;
    eprint_line("outer 1");
    {
        StderrCapture inner;
        eprint_line("inner");
        EXPECT_EQ(inner.lines(), std::vector<std::string>{"inner"});
    }
    eprint_line("outer 2");
    EXPECT_EQ(outer.lines(), (std::vector<std::string>{"outer 1", "outer 2"}));
}

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 300;

std::string line_for(int thread, int i) {
    // Long enough that an interleaved write would visibly tear a line.
    return "[tolvex-units] thread " + std::to_string(thread) + " line " + std::to_string(i) + " " +
           std::string(200, static_cast<char>('a' + thread));
}

std::vector<std::string> expected_lines() {
    std::vector<std::string> all;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLinesPerThread; ++i) all.push_back(line_for(t, i));
    }
    std::sort(all.begin(), all.end());
    return all;
}

void print_from_threads() {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesPerThread; ++i) eprint_line(line_for(t, i));
        });
    }
    for (auto& th : threads) th.join();
}

TEST(StderrSink, CaptureTakesLinesFromManyThreads) {
    StderrCapture capture;
    print_from_threads();
    auto lines = capture.lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected_lines());
}

// Points descriptor 2 at an in-memory file for the life of the object.
class Fd2Redirect {
public:
    Fd2Redirect() {
        file_ = ::memfd_create("stderr-sink-test", MFD_CLOEXEC);
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        ::dup2(file_, STDERR_FILENO);
    }
    ~Fd2Redirect() {
        restore();
        ::close(saved_);
        ::close(file_);
    }
    void restore() {
        if (!restored_) ::dup2(saved_, STDERR_FILENO);
        restored_ = true;
    }
    std::string contents() const {
        std::string out;
        char buf[65536];
        ssize_t n;
        off_t offset = 0;
        while ((n = ::pread(file_, buf, sizeof buf, offset)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            offset += n;
        }
        return out;
    }
    bool ok() const { return file_ >= 0 && saved_ >= 0; }

private:
    int file_ = -1;
    int saved_ = -1;
    bool restored_ = false;
};

TEST(StderrSink, WritesWholeLinesToDescriptorTwo) {
    std::string text;
    {
        Fd2Redirect redirect;
        ASSERT_TRUE(redirect.ok());
        print_from_threads();
        eprint_area("[persistence]", "last");
        redirect.restore();
        text = redirect.contents();
    }
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[persistence] last");
    lines.pop_back();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected_lines());
}

} // namespace
} // namespace tolvex
