// A logger that keeps its entries for tests to look at.
#pragma once

#include "common/logger.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace x10test {

// Every entry is kept in arrival order as a title and description pair. Each reader takes a copy
// under the mutex, so entries may be added from any thread while a test looks.
class RecordingLogger : public x10::Logger {
public:
    using Entry = std::pair<std::string, std::string>;

    void AddLogEntry(const std::string& title, const std::string& description) override
    {
        std::lock_guard lock(mutex_);
        entries_.emplace_back(title, description);
    }
    std::vector<Entry> Entries() const
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Only an entry whose title and description both match exactly counts; the lookup searches a
    // copy of the entries.
    bool Has(const std::string& title, const std::string& description) const
    {
        const auto all = Entries();
        return std::find(all.begin(), all.end(), Entry{title, description}) != all.end();
    }
    // The descriptions under `title`, in order.
    std::vector<std::string> Descriptions(const std::string& title) const
    {
        std::vector<std::string> found;
        for (const auto& [t, description] : Entries())
            if (t == title)
                found.push_back(description);
        return found;
    }
    // Whether any description contains `text`.
    bool Mentions(const std::string& text) const
    {
        // Titles are searched as well as descriptions; an empty `text` matches as soon as any
        // entry exists.
        for (const auto& [title, description] : Entries())
            if (description.find(text) != std::string::npos || title.find(text) != std::string::npos)
                return true;
        return false;
    }
    void Clear()
    {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    // Mutable, so the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace x10test
