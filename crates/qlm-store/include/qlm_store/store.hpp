#pragma once
// The history store: minute and quarter-hour aggregates of every sampled series, the rows of
// the decision log and a small key-value table, all in one SQLite database ("verlauf.db").
//
// Samples are aggregated per minute in memory and reach the database in batches (flush).
// Two locks, never held together: one for the minute buckets, one for the connection. Every
// operation does its database work on the calling thread under the connection lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qlm_store {

// Aggregate of one series over one minute.
struct Bucket {
  double sum = 0;
  double min = 0;
  double max = 0;
  std::uint32_t n = 0;
};

// One row of the decision log.
struct Decision {
  std::int64_t ts = 0;
  std::string module;
  std::string action;
  std::string reason;

  bool operator==(const Decision&) const = default;
};

// {"ts": ..., "module": ..., "action": ..., "reason": ...} in this order.
nlohmann::ordered_json to_json(const Decision& d);
nlohmann::ordered_json to_json(const std::vector<Decision>& list);

// One point of a series: Unix ms and value.
struct Point {
  std::int64_t ts = 0;
  double value = 0;

  bool operator==(const Point&) const = default;
};

// A piece of a series: its points, and where the next piece starts (none: the series is done).
struct SeriesPiece {
  std::vector<Point> points;
  std::optional<std::int64_t> next;
};

// Time grid (floor division, also for negative times).
std::int64_t minute_of(std::int64_t ts);
std::int64_t quarter_of(std::int64_t ts);

// Reads of a span up to this length use minute rows, longer spans quarter rows.
inline constexpr std::int64_t kMinuteSpanMs = 172'800'000;
// Ages after which prune deletes rows.
inline constexpr std::int64_t kMinuteKeepMs = 3'024'000'000;
inline constexpr std::int64_t kQuarterKeepMs = 34'560'000'000;

class Store {
 public:
  // Opens (and creates) the database file. The file and its -wal and -shm companions are
  // readable by the owner only: the key-value table holds copies of login records.
  // Every statement of the store runs with triggers and views off.
  static std::expected<Store, std::string> open(const std::filesystem::path& path);
  // The same, given up when the opening takes longer than `limit` (the error then says so).
  static std::expected<Store, std::string> open(const std::filesystem::path& path,
                                                std::optional<std::chrono::milliseconds> limit);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // Adds a sample to the bucket of its own minute; non-finite values are dropped.
  void sample(std::string_view id, std::int64_t ts, double value);

  // Writes every bucket of a minute before the minute of `until`; gives the number written.
  // When the write fails the buckets stay in memory for the next flush.
  std::expected<std::size_t, std::string> flush(std::int64_t until);

  // Moves everything of the write-ahead log into the database file and empties the log, so
  // that the file alone holds the whole history (for the orderly end, before a copy is taken).
  std::expected<void, std::string> checkpoint();

  // Deletes minute rows older than 35 days, quarter and decision rows older than 400 days.
  std::expected<void, std::string> prune(std::int64_t now);

  // Deletes the decision rows later than `ts` (a restored history from a clock gone wrong would
  // keep them first in the list for good, as prune only takes old rows); gives how many.
  std::expected<std::size_t, std::string> drop_decisions_after(std::int64_t ts);

  // Minute means for spans up to 48 h, quarter means beyond; ascending time.
  std::expected<std::vector<Point>, std::string> series(std::string_view id, std::int64_t from,
                                                        std::int64_t to);
  // The same series read in pieces: the rows of the window [from, to) from `start` on, at most
  // `rows` of them; minutes or quarters as the whole window says.
  std::expected<SeriesPiece, std::string> series_piece(std::string_view id, std::int64_t from, std::int64_t to,
                                                       std::int64_t start, std::size_t rows);
  std::expected<std::vector<Point>, std::string> quarters(std::string_view id, std::int64_t from,
                                                          std::int64_t to);
  std::expected<std::optional<double>, std::string> max_quarter(std::string_view id, std::int64_t since);
  // None also when the query fails.
  std::optional<std::int64_t> first_quarter(std::string_view id);

  std::expected<void, std::string> log_decision(const Decision& d);
  // Newest first, at most `limit` rows.
  std::expected<std::vector<Decision>, std::string> decisions(std::int64_t limit);
  // Rows with from <= ts < to whose module begins with `prefix`, oldest first.
  std::expected<std::vector<Decision>, std::string> decisions_range(std::string_view prefix, std::int64_t from,
                                                                    std::int64_t to);

  // None when the key is missing and also when the query fails.
  std::optional<std::string> get_kv(std::string_view key);
  std::expected<void, std::string> set_kv(std::string_view key, std::string_view value);
  // Every key that begins with `prefix` (taken literally) and its value, in key order; empty
  // also when the query fails.
  std::vector<std::pair<std::string, std::string>> kv_with_prefix(std::string_view prefix);

  // A compacted, consistent copy of the database at `path` (owner-only); unflushed buckets
  // are not in it.
  std::expected<void, std::string> backup_to(const std::filesystem::path& path);

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Checks a history file that is not in use (a staged backup) without changing it: it opens as
// an SQLite database, read-only, and passes SQLite's integrity check (which also finds an index
// that lacks rows of its table). The reason when not.
std::optional<std::string> check_file(const std::filesystem::path& path);

// How the schema of a history file that is not in use differs from the store's own, in German:
// the first difference named ("Trigger „t“ gehört nicht dazu", "Tabelle „minute“ ohne Spalte
// „n“") and the number of the others; none when it holds only the store's tables and index,
// made as the store makes them.
// A history that lacks some of them is the store's own: open creates what is missing.
std::optional<std::string> foreign_schema(const std::filesystem::path& path);

}  // namespace qlm_store
