#include "Statistics.h"

#include "Json.h"
#include "Time.h"
#include "Utils.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace Thingsboard {

namespace {

const char kStampFormat[] = "%Y-%m-%d %H:%M:%S";
const char kDayFormat[] = "%Y-%m-%d";

// Counts from the file are range-checked: a negative, fractional-overflowing
// or oversized number is as wrong as a text would be.
template <class T>
void readCount(const nlohmann::json& j, const char* key, bool allowBoolean, T& out)
{
    auto it = j.find(key);
    if (it == j.end())
        return;
    const nlohmann::json& v = *it;
    const double limit = static_cast<double>(std::numeric_limits<T>::max());
    if (allowBoolean && v.is_boolean()) {
        out = v.get<bool>() ? 1 : 0;
    } else if (v.is_number_unsigned()) {
        const uint64_t value = v.get<uint64_t>();
        if (value > std::numeric_limits<T>::max())
            throw std::out_of_range(std::string(key) + " is out of range");
        out = static_cast<T>(value);
    } else if (v.is_number_integer()) {
        const int64_t value = v.get<int64_t>();
        if (value < 0 || static_cast<uint64_t>(value) > std::numeric_limits<T>::max())
            throw std::out_of_range(std::string(key) + " is out of range");
        out = static_cast<T>(value);
    } else if (v.is_number_float()) {
        const double value = v.get<double>();
        if (!std::isfinite(value) || value < 0 || value >= limit)
            throw std::out_of_range(std::string(key) + " is out of range");
        out = static_cast<T>(value);
    } else {
        throw std::invalid_argument(std::string(key) + " is not a number");
    }
}

void readStamp(const nlohmann::json& j, const char* key, DateTime& out)
{
    auto it = j.find(key);
    if (it == j.end())
        return;
    if (!it->is_string())
        throw std::invalid_argument(std::string(key) + " is not a text");
    out = DateTime::fromString(it->get<std::string>(), kStampFormat);
}

Date dateOf(const DateTime& moment)
{
    const struct tm fields = moment.toCTime();
    return Date(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
}

} // namespace

// ---------------------------------------------------------------------------
// Entry_

double Statistics::Entry_::interval() const
{
    return DateTime::diff(until, since);
}

uint64_t Statistics::Entry_::totalBytes() const
{
    return txBytes + rxBytes;
}

double Statistics::Entry_::hourlyRate() const
{
    const double hours = interval() / 3600.0;
    return hours <= 0 ? 0.0 : static_cast<double>(totalBytes()) / hours;
}

double Statistics::Entry_::monthlyRate() const
{
    const double months = interval() / 2592000.0;
    return months <= 0 ? 0.0 : static_cast<double>(totalBytes()) / months;
}

Statistics::Entry_& Statistics::Entry_::operator+=(const Entry_& other)
{
    txBytes += other.txBytes;
    rxBytes += other.rxBytes;
    disconnections += other.disconnections;
    failedConnect += other.failedConnect;
    const DateTime unset;
    if (since == unset || (other.since != unset && other.since < since))
        since = other.since;
    if (until == unset || (other.until != unset && other.until > until))
        until = other.until;
    return *this;
}

nlohmann::json Statistics::Entry_::toJson() const
{
    nlohmann::json j = nlohmann::json::object();
    j["disconnections"] = disconnections;
    j["failedConnect"] = failedConnect;
    j["rxBytes"] = rxBytes;
    j["since"] = since.toString(kStampFormat);
    j["txBytes"] = txBytes;
    j["until"] = until.toString(kStampFormat);
    return j;
}

Statistics::Entry_ Statistics::Entry_::fromJson(const nlohmann::json& j)
{
    Entry_ entry;
    if (!j.is_object())
        return entry;
    // A member that is missing keeps its fresh value; one of the wrong type
    // ends the reading.
    try {
        readCount(j, "txBytes", false, entry.txBytes);
        readCount(j, "rxBytes", false, entry.rxBytes);
        readCount(j, "disconnections", true, entry.disconnections);
        readCount(j, "failedConnect", true, entry.failedConnect);
        readStamp(j, "since", entry.since);
        readStamp(j, "until", entry.until);
    } catch (const std::exception&) {
    }
    return entry;
}

// ---------------------------------------------------------------------------
// Statistics

struct Statistics::Table
{
    std::mutex mutex;
    std::map<std::string, Entry_> entries;
    // Held from building a snapshot to writing it, so an older snapshot
    // never lands over a newer one.
    std::mutex saveMutex;
};

namespace {

// Tables by file path, alive as long as an object uses them.
std::mutex g_registryMutex;
std::map<std::string, std::weak_ptr<void>> g_registry;

} // namespace

Statistics::Statistics(const std::string& path, Now now)
    : Logger("Thingsboard::Statistics")
    , m_path(path)
    , m_now(now ? std::move(now) : Now(&DateTime::currentDateTime))
    , saveTimer(Timer::Periodic)
{
    {
        std::lock_guard<std::mutex> lock(g_registryMutex);
        for (auto it = g_registry.begin(); it != g_registry.end();)
            it = it->second.expired() ? g_registry.erase(it) : std::next(it);
        std::weak_ptr<void>& slot = g_registry[m_path];
        m_table = std::static_pointer_cast<Table>(slot.lock());
        if (!m_table) {
            m_table = std::make_shared<Table>();
            slot = m_table;
            // Under the registry lock: a second object for this file waits
            // and then shares what was loaded.
            load();
        }
    }
    saveTimer.timeout.connect([this]() { save(); });
    saveTimer.start(60000);
}

Statistics::~Statistics()
{
    saveTimer.stop();
    save();
}

std::string Statistics::defaultPath()
{
    return Utils::getHomePath() + "/.config/kelmon/tb-stats.json";
}

Statistics::Entry_& Statistics::stampToday()
{
    const DateTime now = m_now();
    Entry_& entry = m_table->entries[now.toString(kDayFormat)];
    if (entry.since == DateTime())
        entry.since = now;
    entry.until = now;
    return entry;
}

Statistics::Entry_& Statistics::update()
{
    std::lock_guard<std::mutex> lock(m_table->mutex);
    return stampToday();
}

void Statistics::record(uint64_t txBytes, uint64_t rxBytes, uint32_t disconnections, uint32_t failedConnect)
{
    std::lock_guard<std::mutex> lock(m_table->mutex);
    Entry_& entry = stampToday();
    entry.txBytes += txBytes;
    entry.rxBytes += rxBytes;
    entry.disconnections += disconnections;
    entry.failedConnect += failedConnect;
}

Date Statistics::today() const
{
    return dateOf(m_now());
}

Statistics::Entry_ Statistics::sum(const DateTime& start, const DateTime& end) const
{
    log(Log::Debug, "Searching from %s to %s", start.toString(kStampFormat).c_str(),
        end.toString(kStampFormat).c_str());
    Entry_ total;
    std::lock_guard<std::mutex> lock(m_table->mutex);
    for (const auto& item : m_table->entries) {
        const Entry_& entry = item.second;
        if (entry.since >= start && entry.until <= end)
            total += entry;
    }
    return total;
}

Statistics::Entry_ Statistics::interval(const Date& from, const Date& to) const
{
    const DateTime start(from, Time(0, 0, 0, Time::NoOffset));
    const DateTime end(to, Time(23, 59, 59, Time::NoOffset));
    if (start > end) {
        log(Log::Debug, "Searching from %s to %s", start.toString(kStampFormat).c_str(),
            end.toString(kStampFormat).c_str());
        return Entry_();
    }
    return sum(start, end);
}

Statistics::Entry_ Statistics::day(const Date& date) const
{
    return interval(date, date);
}

Statistics::Entry_ Statistics::month(int n) const
{
    const Date now = today();
    Date first(now.year(), now.month(), 1);
    if (n == 0)
        return interval(first, now);
    // Moved back from the first of this month: moving the 31st back one
    // month would land in this month again.
    if (n < 0)
        first.addMonths(n);
    else
        first = Date(now.year(), n > 12 ? 12 : n, 1);
    return interval(first, Date(first.year(), first.month(), first.daysInMonth()));
}

void Statistics::save()
{
    try {
        const std::string folder = Utils::getPathFromFilepath(m_path);
        if (!folder.empty() && folder != m_path && !Utils::pathExists(folder)) {
            log(Log::Warning, "Creating path : %s", folder.c_str());
            Utils::makePath(folder);
        }
        std::lock_guard<std::mutex> saving(m_table->saveMutex);
        nlohmann::json document;
        {
            std::lock_guard<std::mutex> lock(m_table->mutex);
            for (const auto& item : m_table->entries)
                document[item.first] = item.second.toJson();
        }
        log(Log::Debug, "Saving statistics to file : %s", m_path.c_str());
        // Written whole and renamed into place: a crash mid-save leaves the
        // previous file, never a broken one that the next start would drop.
        if (!Utils::writeFileAtomic(m_path,
                                    document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)))
            log(Log::Error, "ERROR: Could not save file: %s", m_path.c_str());
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not save file: %s : %s", m_path.c_str(), e.what());
    }
}

void Statistics::load()
{
    log(Log::Debug, "Loading from file : %s", m_path.c_str());
    std::ifstream in(m_path, std::ios::binary);
    if (!in) {
        log(Log::Warning, "WARN: Could not open statistics file: %s", m_path.c_str());
        return;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::lock_guard<std::mutex> lock(m_table->mutex);
    try {
        const nlohmann::json document = Json::parse(text.str());
        if (document.is_null())
            return;
        if (!document.is_object())
            throw std::invalid_argument("the statistics are not a JSON object");
        for (const auto& item : document.items())
            m_table->entries[item.key()] = Entry_::fromJson(item.value());
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not parse statistics file: %s", e.what());
    }
}

} // namespace Thingsboard
