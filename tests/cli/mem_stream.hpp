#pragma once

// A FILE* whose writes land in memory, for functions that print to a
// stream the caller passes.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolvex::cli::testing {

class MemStream {
public:
    MemStream() : file_(open_memstream(&buffer_, &length_)) {}
    ~MemStream() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        std::free(buffer_);
    }
    MemStream(const MemStream&) = delete;
    MemStream& operator=(const MemStream&) = delete;

    std::FILE* file() const { return file_; }

    // Everything written so far.
    std::string text() {
        std::fflush(file_);
        return std::string(buffer_, length_);
    }

private:
    char* buffer_ = nullptr;
    std::size_t length_ = 0;
    std::FILE* file_;
};

} // namespace tolvex::cli::testing
