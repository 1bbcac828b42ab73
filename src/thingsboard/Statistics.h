#pragma once

#include "Date.h"
#include "DateTime.h"
#include "Logger.h"
#include "Timer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Thingsboard {

// Usage of the server link per local calendar day: bytes each way,
// disconnections, failed connection attempts and the first and last moment
// of activity. Kept in a JSON file, saved every 60 s and on destruction.
//
// Objects made for the same file share one table: when the link is rebuilt,
// the new object counts on where the old one stopped, and neither save can
// wipe out what the other counted.
class Statistics : Oskel::Core::Logger
{
public:
    struct Entry_
    {
        uint64_t txBytes = 0;
        uint64_t rxBytes = 0;
        uint32_t disconnections = 0;
        uint32_t failedConnect = 0;
        // DateTime() marks a time not yet recorded.
        DateTime since;
        DateTime until;

        // Seconds from since to until.
        double interval() const;
        uint64_t totalBytes() const;
        // Bytes per hour and per 30-day month; 0 unless since is before until.
        double hourlyRate() const;
        double monthlyRate() const;
        Entry_& operator+=(const Entry_& other);

        nlohmann::json toJson() const;
        // Reads what it can: a member of the wrong type (or out of range)
        // ends the reading, keeping the members read before it.
        static Entry_ fromJson(const nlohmann::json& j);
    };

    // The current local date and time; tests hand in their own "now".
    using Now = std::function<DateTime()>;

    explicit Statistics(const std::string& path, Now now = Now());
    ~Statistics() override;

    Statistics(const Statistics&) = delete;
    Statistics& operator=(const Statistics&) = delete;

    // "<home>/.config/kelmon/tb-stats.json", home from HOME.
    static std::string defaultPath();

    // Today's entry, created when missing, its times stamped. The reference
    // stays valid as long as the object; additions through it race with a
    // concurrent save or sum, which record() does not.
    Entry_& update();
    // update() plus the additions, all under the table's lock.
    void record(uint64_t txBytes, uint64_t rxBytes = 0, uint32_t disconnections = 0,
                uint32_t failedConnect = 0);

    // Sum of the entries inside from 00:00:00 to to 23:59:59.
    Entry_ interval(const Date& from, const Date& to) const;
    // n = 0: this month up to today; n < 0: the whole month n months back;
    // n > 0: month n (1-12, above 12 counts as 12) of this year.
    Entry_ month(int n) const;
    Entry_ day(const Date& date) const;

    void save();
    void load();

private:
    struct Table;

    Date today() const;
    // Today's entry, created when missing, its times stamped; the caller
    // holds the table's lock.
    Entry_& stampToday();
    Entry_ sum(const DateTime& start, const DateTime& end) const;

    std::string m_path;
    Now m_now;
    std::shared_ptr<Table> m_table;
    // Last, so it goes first and its thread never sees a half-destroyed object.
    Timer saveTimer;
};

} // namespace Thingsboard
