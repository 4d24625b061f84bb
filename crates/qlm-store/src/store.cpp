/*
 * Collects samples as per-minute buckets in memory and writes them in batches to SQLite, each
 * bucket into a minute row and into the quarter row around it; reads then pick one of the two
 * tables by the length of the window. Control runs from sample through flush and write_all to
 * write_bucket, and a failed write puts the buckets back. Decisions and key-value pairs go
 * straight to the database. The statements kept for reuse share one connection, so they run under
 * its mutex. Two free functions examine a history file at rest, with a read-only connection of
 * their own.
 */
#include "qlm_store/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace qlm_store {
namespace {

// Runs at each open, hence IF NOT EXISTS throughout. foreign_schema runs the same text in a memory
// database and compares the stored CREATE statements literally, so even a changed space or column
// order here makes existing histories count as made differently. A minute row holds the mean, a
// quarter row the sum.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS minute(id TEXT NOT NULL, ts INTEGER NOT NULL, avg REAL, min REAL, max REAL,"
    " n INTEGER, PRIMARY KEY(id, ts)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS quarter(id TEXT NOT NULL, ts INTEGER NOT NULL, sum REAL, min REAL, max REAL,"
    " n INTEGER, PRIMARY KEY(id, ts)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS decision(ts INTEGER NOT NULL, module TEXT NOT NULL, action TEXT NOT NULL,"
    " reason TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS decision_ts ON decision(ts);"
    "CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v TEXT NOT NULL);";

// A late bucket for a stored minute merges as a sample-weighted mean.
constexpr const char* kMinuteMerge =
    "INSERT INTO minute(id, ts, avg, min, max, n) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"
    " ON CONFLICT(id, ts) DO UPDATE SET"
    " avg = (avg * n + excluded.avg * excluded.n) / (n + excluded.n),"
    " min = MIN(min, excluded.min), max = MAX(max, excluded.max), n = n + excluded.n";
// The quarter keeps the sum, so that merging is plain addition and the mean is formed on reading.
// A stored sum of 30 over 3 samples and a bucket of 10 over 2 give 40 over 5, a mean of 8.
constexpr const char* kQuarterMerge =
    "INSERT INTO quarter(id, ts, sum, min, max, n) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"
    " ON CONFLICT(id, ts) DO UPDATE SET"
    " sum = sum + excluded.sum, min = MIN(min, excluded.min), max = MAX(max, excluded.max), n = n + excluded.n";
constexpr const char* kSeriesMinute = "SELECT ts, avg FROM minute WHERE id = ?1 AND ts >= ?2 AND ts < ?3 ORDER BY ts";
// A row with n = 0 gives NULL here, as SQLite divides by zero to NULL; the reading loop leaves it
// out because it is no number.
constexpr const char* kSeriesQuarter =
    "SELECT ts, sum / n FROM quarter WHERE id = ?1 AND ts >= ?2 AND ts < ?3 ORDER BY ts";
// A series has at most one row per ts (the primary key), so a piece can go on at the last ts plus
// one without losing or repeating a row.
constexpr const char* kSeriesMinutePiece =
    "SELECT ts, avg FROM minute WHERE id = ?1 AND ts >= ?2 AND ts < ?3 ORDER BY ts LIMIT ?4";
constexpr const char* kSeriesQuarterPiece =
    "SELECT ts, sum / n FROM quarter WHERE id = ?1 AND ts >= ?2 AND ts < ?3 ORDER BY ts LIMIT ?4";
constexpr const char* kQuarters =
    "SELECT ts, sum / n FROM quarter WHERE id = ?1 AND ts >= ?2 AND ts < ?3 AND n > 0 ORDER BY ts";
// Rows of the same ts are told apart by rowid, so that the one inserted later normally comes first
// and the order stays the same between calls.
constexpr const char* kDecisions =
    "SELECT ts, module, action, reason FROM decision ORDER BY ts DESC, rowid DESC LIMIT ?1";
// The prefix is compared as text, never as a pattern.
constexpr const char* kDecisionsRange =
    "SELECT ts, module, action, reason FROM decision WHERE ts >= ?2 AND ts < ?3"
    " AND substr(module, 1, length(?1)) = ?1 ORDER BY ts, rowid";

// Key without ownership: lets sample look up a bucket without building a string for each value.
struct KeyView {
  std::string_view id;
  std::int64_t minute;
};
struct Key {
  std::string id;
  std::int64_t minute;
  // The view points into this key's string and is valid only while the key lives and stays
  // unchanged.
  operator KeyView() const { return {id, minute}; }
};
// is_transparent here and in KeyEq lets find take a KeyView. Both forms must hash alike, so the
// Key overload goes through the view.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(KeyView k) const noexcept {
    // The minute's hash is multiplied before the XOR so that it spreads over the whole word
    // instead of touching just a few bits of the id's hash.
    return std::hash<std::string_view>{}(k.id) ^ (std::hash<std::int64_t>{}(k.minute) * 0x9E3779B97F4A7C15ull);
  }
  std::size_t operator()(const Key& k) const noexcept { return (*this)(KeyView(k)); }
};
struct KeyEq {
  using is_transparent = void;
  // The two overloads turn either key form into a view, so that one comparison serves every mix of
  // them.
  static KeyView v(const Key& k) { return k; }
  static KeyView v(KeyView k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return v(a).minute == v(b).minute && v(a).id == v(b).id;
  }
};
using BucketMap = std::unordered_map<Key, Bucket, KeyHash, KeyEq>;

// n == 0 marks an empty bucket whose min and max are not measurements yet. The first sample sets
// both: after 5 and 3 the minimum is 3, whereas comparing with the initial 0 would give 0.
void add_sample(Bucket& b, double v) {
  if (b.n == 0) {
    b.min = v;
    b.max = v;
  } else {
    b.min = std::min(b.min, v);
    b.max = std::max(b.max, v);
  }
  b.sum += v;
  b.n += 1;
}

// Joins two buckets of the same minute when flush puts unwritten ones back. An empty target takes
// the whole source, since its zero min and max would otherwise count as samples.
void merge_into(Bucket& into, const Bucket& from) {
  if (into.n == 0) {
    into = from;
    return;
  }
  into.sum += from.sum;
  into.min = std::min(into.min, from.min);
  into.max = std::max(into.max, from.max);
  into.n += from.n;
}

// Integer division cuts toward zero, so a negative time off the grid goes one step further down:
// with a step of 60000, 90000 gives 60000, -1 gives -60000, and -60000 stays as it is.
std::int64_t floor_to(std::int64_t ts, std::int64_t step) {
  std::int64_t q = ts / step;
  if (ts % step != 0 && ts < 0) --q;
  std::int64_t out = 0;
  // Only reachable within one step of the smallest time: take the grid point above.
  if (__builtin_mul_overflow(q, step, &out)) out = (q + 1) * step;
  return out;
}

// Resets and unbinds a statement when the operation leaves it.
struct Reset {
  sqlite3_stmt* stmt;
  ~Reset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// A statement prepared for one call.
struct Owned {
  sqlite3_stmt* stmt = nullptr;
  // Finalizing a null statement does nothing, so a failed prepare needs no special case.
  ~Owned() { sqlite3_finalize(stmt); }
};

// SQLITE_STATIC means that SQLite makes no copy: the text must stay alive until the statement is
// unbound or finalized. Parameters count from 1, result columns from 0.
int bind_text(sqlite3_stmt* s, int i, std::string_view t) {
  return sqlite3_bind_text64(s, i, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// The text is fetched before its length, because fetching may convert the value and the length
// must be that of the UTF-8 form. NULL becomes an empty string; zero bytes inside the text are
// kept.
std::string column_text(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

// SQLite types each value, not just the column. Without this test sqlite3_column_double would turn
// NULL or a text into 0, which would look like a measurement.
bool is_number(sqlite3_stmt* s, int i) {
  const int t = sqlite3_column_type(s, i);
  return t == SQLITE_INTEGER || t == SQLITE_FLOAT;
}

// The folder of a database may be reached through links (a data folder moved to a bigger disk,
// or systemd's /var/lib/<name> of a dynamic user, a link to private/<name>); only the file itself
// must not be one. SQLite's NOFOLLOW refuses a link anywhere in the path, so the folder is
// resolved first and the file's own name kept.
std::filesystem::path folder_resolved(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return path;
  std::error_code ec;
  auto folder = std::filesystem::canonical(path.parent_path(), ec);
  // When the folder cannot be resolved the path goes on unchanged, and the opening that follows
  // reports the error.
  return ec ? path : folder / path.filename();
}

// Files that may hold copies of login records are the owner's only. SQLite gives the -wal
// and -shm files the mode of the database file. Anything but a regular file at the path (a
// FIFO, a device, a folder, a link) is refused without waiting on it: SQLite would block on a
// FIFO for good.
std::optional<std::string> make_owner_only(const std::string& path) {
  // Created with 0600 right away, so that a new file is at no moment readable by others. This has
  // to run before SQLite opens the database, because closing a descriptor drops the process's
  // POSIX locks on that file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return errno == ELOOP ? "ein Verweis (Link), keine gewöhnliche Datei" : std::strerror(errno);
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Set through the open descriptor, so that it applies to the very file just examined; this also
  // narrows a file that existed with wider rights.
  if (regular) ::fchmod(fd, 0600);
  ::close(fd);
  if (!regular) return "keine gewöhnliche Datei";
  // Companions left by an earlier run keep the mode they had, so they are narrowed too. Usually
  // they do not exist, and the failing chmod is then of no interest.
  for (const char* suffix : {"-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
  return std::nullopt;
}

// The store's own statements run with triggers and views off, and the connection refuses what
// only a corrupting program does (writing the schema, raw page edits): a history brought in from
// elsewhere can carry neither a trigger that runs behind an insert nor a view in a table's place.
std::optional<std::string> lock_down(sqlite3* db) {
  // These settings belong to the connection and are not stored in the file, so each newly opened
  // connection needs them before its first statement.
  const std::pair<int, int> settings[] = {
      {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0}, {SQLITE_DBCONFIG_ENABLE_VIEW, 0}, {SQLITE_DBCONFIG_DEFENSIVE, 1}};
  // The last argument may receive the resulting setting. It passes through a variadic list, which
  // does not convert it, hence the null pointer typed as int*.
  for (const auto& [op, on] : settings)
    if (sqlite3_db_config(db, op, on, static_cast<int*>(nullptr)) != SQLITE_OK) return std::string(sqlite3_errmsg(db));
  return std::nullopt;
}

// Ends the statement that runs when the deadline has passed (SQLite asks every few steps).
struct Deadline {
  // Steady time: setting the system clock neither shortens nor extends the wait.
  std::chrono::steady_clock::time_point at;
  // Stays true once set, so that Store::open can tell afterwards whether the deadline or some
  // other error ended the statement.
  bool passed = false;
  // Static because SQLite takes a plain C function; `self` is the Deadline registered with it. A
  // result other than 0 interrupts the running statement.
  static int check(void* self) {
    auto* d = static_cast<Deadline*>(self);
    d->passed = d->passed || std::chrono::steady_clock::now() >= d->at;
    return d->passed ? 1 : 0;
  }
};

// Whole seconds are given as such: 5000 ms reads "5 s", 1500 ms reads "1500 ms".
std::string duration_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// A file opened as it stands, read-only: no lock, no -wal or -shm file made beside it.
struct ReadOnly {
  sqlite3* db = nullptr;
  // sqlite3_close refuses while statements are still open, so they must be finalized first. Users
  // declare their Owned after the ReadOnly, and destruction in reverse order sees to that.
  ~ReadOnly() { sqlite3_close(db); }
  std::optional<std::string> open(const std::filesystem::path& given) {
    const auto path = folder_resolved(given);
    struct stat st {};
    // lstat looks at the entry itself, so a link shows up as a link and is refused as not regular,
    // whatever it points to.
    if (::lstat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "keine gewöhnliche Datei";
    std::string uri = "file:";
    // In a URI '?', '#' and '%' have a meaning of their own, so every byte outside the plain set
    // is escaped: a space becomes %20, an "ü" in UTF-8 becomes %C3%BC. The byte is unsigned
    // because isalnum and the index into kHex need a value that is not negative.
    for (const unsigned char c : path.string()) {
      if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
        uri += static_cast<char>(c);
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        uri += '%';
        uri += kHex[c >> 4];
        uri += kHex[c & 15];
      }
    }
    // Tells SQLite that nothing changes the file, whereupon it skips locks and change detection.
    // This holds only for a file that no one writes to in the meantime.
    uri += "?immutable=1";
    const int rc =
        sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
    // A failed open usually still leaves a handle; it carries the message and the destructor
    // closes it.
    if (rc != SQLITE_OK) return db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc));
    return lock_down(db);
  }
};

// One object of a database's schema as sqlite_schema lists it.
struct SchemaObject {
  std::string type, name, table, sql;
};

// Rows come in rowid order, so that the difference foreign_schema names first does not change from
// call to call. Rows read before an error are discarded.
std::expected<std::vector<SchemaObject>, std::string> schema_of(sqlite3* db) {
  Owned s;
  if (sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY rowid", -1, &s.stmt,
                         nullptr) != SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  std::vector<SchemaObject> out;
  int rc;
  while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW)
    out.push_back({column_text(s.stmt, 0), column_text(s.stmt, 1), column_text(s.stmt, 2), column_text(s.stmt, 3)});
  if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db)));
  return out;
}

// table_xinfo also lists the generated and hidden columns that table_info leaves out. The table
// name is bound as a value and so needs no quoting; a failed prepare gives an empty list.
std::vector<std::string> columns_of(sqlite3* db, const std::string& table) {
  Owned s;
  std::vector<std::string> out;
  if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_xinfo(?1)", -1, &s.stmt, nullptr) != SQLITE_OK ||
      bind_text(s.stmt, 1, table) != SQLITE_OK)
    return out;
  while (sqlite3_step(s.stmt) == SQLITE_ROW) out.push_back(column_text(s.stmt, 0));
  return out;
}

// "Tabelle „x“", "Sicht „x“", "Index „x“" or "Trigger „x“" (sqlite_schema knows no other kind).
std::string named(const std::string& type, const std::string& name) {
  if (type == "table") return "Tabelle „" + name + "“";
  if (type == "view") return "Sicht „" + name + "“";
  if (type == "index") return "Index „" + name + "“";
  return "Trigger „" + name + "“";
}

}  // namespace

std::int64_t minute_of(std::int64_t ts) { return floor_to(ts, 60'000); }
// The quarter a minute belongs to: 960000 (minute 16) gives 900000.
std::int64_t quarter_of(std::int64_t ts) { return floor_to(ts, 900'000); }

nlohmann::ordered_json to_json(const Decision& d) {
  return {{"ts", d.ts}, {"module", d.module}, {"action", d.action}, {"reason", d.reason}};
}

nlohmann::ordered_json to_json(const std::vector<Decision>& list) {
  // Made as an array explicitly, so that an empty list becomes [] and not null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& d : list) out.push_back(to_json(d));
  return out;
}

// Lives behind a pointer because mutexes cannot be moved while a Store can. buckets_mutex guards
// the map, conn_mutex the connection and all its statements.
struct Store::Impl {
  mutable std::mutex buckets_mutex;
  // Holds the buckets that have not been written. Seen from outside the lock each has at least one
  // sample, since sample and flush create and fill an entry under the same lock; write_bucket
  // divides by n relying on this.
  BucketMap buckets;

  std::mutex conn_mutex;
  sqlite3* db = nullptr;
  // Statements used often, prepared on first use and kept.
  sqlite3_stmt* minute_merge = nullptr;
  // Each slot belongs to one SQL text. A new kept statement also has to join the list in the
  // destructor.
  sqlite3_stmt* quarter_merge = nullptr;
  sqlite3_stmt* series_minute = nullptr;
  sqlite3_stmt* series_quarter = nullptr;
  sqlite3_stmt* series_minute_piece = nullptr;
  sqlite3_stmt* series_quarter_piece = nullptr;
  sqlite3_stmt* quarters = nullptr;
  sqlite3_stmt* decisions = nullptr;
  sqlite3_stmt* decisions_range = nullptr;

  // Statements go before their connection. Slots never used and a failed open leave null pointers,
  // which both calls accept. Buckets still in memory are not written here, so the last flush must
  // come earlier.
  ~Impl() {
    for (auto* s : {minute_merge, quarter_merge, series_minute, series_quarter, series_minute_piece,
                    series_quarter_piece, quarters, decisions, decisions_range})
      sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }

  // The message of the latest call on the connection: read it under conn_mutex and before any
  // further call replaces it.
  std::string error() const { return sqlite3_errmsg(db); }

  // Caller holds conn_mutex.
  std::expected<sqlite3_stmt*, std::string> cached(sqlite3_stmt*& slot, const char* sql) {
    // The SQL counts only on first use; after that the slot decides, so a slot must always come
    // with the same text. After a failure the slot is null and the next call tries again.
    if (!slot && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) != SQLITE_OK) {
      slot = nullptr;
      return std::unexpected(error());
    }
    return slot;
  }

  std::expected<void, std::string> prepare(Owned& o, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &o.stmt, nullptr) != SQLITE_OK) return std::unexpected(error());
    return {};
  }

  // Runs the statements of `sql` one after another and stops at the first that fails; those before
  // it are not undone unless a transaction surrounds them.
  std::expected<void, std::string> exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      // Copied before it is freed, as the message is memory allocated by SQLite.
      std::string text = msg ? msg : error();
      sqlite3_free(msg);
      return std::unexpected(text);
    }
    return {};
  }

  // Binds (id, from, to) and reads (ts, number) rows; unreadable rows are left out.
  // `expected` rows are reserved up front: a long window holds tens of thousands of them.
  std::expected<std::vector<Point>, std::string> points(sqlite3_stmt* s, std::string_view id, std::int64_t from,
                                                        std::int64_t to, std::size_t expected = 0) {
    // On an error the return value, message included, is built before this resets the statement.
    Reset reset{s};
    if (bind_text(s, 1, id) != SQLITE_OK || sqlite3_bind_int64(s, 2, from) != SQLITE_OK ||
        sqlite3_bind_int64(s, 3, to) != SQLITE_OK)
      return std::unexpected(error());
    std::vector<Point> out;
    out.reserve(expected);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (sqlite3_column_type(s, 0) != SQLITE_INTEGER || !is_number(s, 1)) continue;
      out.push_back({sqlite3_column_int64(s, 0), sqlite3_column_double(s, 1)});
    }
    // A read that breaks off gives the error and not the rows so far, so that a shortened series
    // cannot pass for a whole one.
    if (rc != SQLITE_DONE) return std::unexpected(error());
    return out;
  }

  // The caller has bound the parameters and holds the Reset as well as conn_mutex. A row with a
  // value of the wrong type is left out instead of failing the list.
  std::expected<std::vector<Decision>, std::string> decision_rows(sqlite3_stmt* s) {
    std::vector<Decision> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (sqlite3_column_type(s, 0) != SQLITE_INTEGER || sqlite3_column_type(s, 1) != SQLITE_TEXT ||
          sqlite3_column_type(s, 2) != SQLITE_TEXT || sqlite3_column_type(s, 3) != SQLITE_TEXT)
        continue;
      out.push_back({sqlite3_column_int64(s, 0), column_text(s, 1), column_text(s, 2), column_text(s, 3)});
    }
    if (rc != SQLITE_DONE) return std::unexpected(error());
    return out;
  }

  // Writes one bucket into two tables and so must run inside write_all's transaction: an error
  // between the two steps would otherwise leave a minute that its quarter lacks. A bucket at
  // 960000 with sum 30 and n = 3 merges a mean of 10 into minute 960000 and the sum 30 into
  // quarter 900000.
  std::expected<void, std::string> write_bucket(const Key& key, const Bucket& b) {
    auto mm = cached(minute_merge, kMinuteMerge);
    if (!mm) return std::unexpected(mm.error());
    auto qm = cached(quarter_merge, kQuarterMerge);
    if (!qm) return std::unexpected(qm.error());
    const auto n = static_cast<sqlite3_int64>(b.n);
    {
      // The inner scope resets the minute statement before the quarter statement runs.
      Reset reset{*mm};
      if (bind_text(*mm, 1, key.id) != SQLITE_OK || sqlite3_bind_int64(*mm, 2, key.minute) != SQLITE_OK ||
          sqlite3_bind_double(*mm, 3, b.sum / b.n) != SQLITE_OK || sqlite3_bind_double(*mm, 4, b.min) != SQLITE_OK ||
          sqlite3_bind_double(*mm, 5, b.max) != SQLITE_OK || sqlite3_bind_int64(*mm, 6, n) != SQLITE_OK ||
          sqlite3_step(*mm) != SQLITE_DONE)
        return std::unexpected(error());
    }
    Reset reset{*qm};
    if (bind_text(*qm, 1, key.id) != SQLITE_OK || sqlite3_bind_int64(*qm, 2, quarter_of(key.minute)) != SQLITE_OK ||
        sqlite3_bind_double(*qm, 3, b.sum) != SQLITE_OK || sqlite3_bind_double(*qm, 4, b.min) != SQLITE_OK ||
        sqlite3_bind_double(*qm, 5, b.max) != SQLITE_OK || sqlite3_bind_int64(*qm, 6, n) != SQLITE_OK ||
        sqlite3_step(*qm) != SQLITE_DONE)
      return std::unexpected(error());
    return {};
  }

  // All buckets go in one transaction: either every one is stored or none, which is what allows
  // flush to put them all back without counting any twice.
  std::expected<void, std::string> write_all(const std::vector<std::pair<Key, Bucket>>& taken) {
    std::lock_guard lock(conn_mutex);
    auto result = exec("BEGIN DEFERRED");
    if (!result) return result;
    for (const auto& [key, bucket] : taken) {
      result = write_bucket(key, bucket);
      if (!result) break;
    }
    if (result) result = exec("COMMIT");
    // After some errors SQLite has already rolled back by itself, and a further ROLLBACK would
    // only fail. A COMMIT that fails can leave the transaction open, which would make the next
    // BEGIN fail. `result` keeps the first error.
    if (!result && !sqlite3_get_autocommit(db)) (void)exec("ROLLBACK");
    return result;
  }
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here because Impl is incomplete in the header. A Store that has
// been moved from has no Impl and may only be destroyed or assigned to.
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

std::expected<Store, std::string> Store::open(const std::filesystem::path& path) { return open(path, std::nullopt); }

std::expected<Store, std::string> Store::open(const std::filesystem::path& path,
                                              std::optional<std::chrono::milliseconds> limit) {
  // The folder must exist before folder_resolved, since canonical fails on a missing one.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  // A name beginning with "file:" goes to SQLite as a URI just as it stands; only a plain path
  // gets its folder resolved and its mode set.
  const std::string name = path.string().starts_with("file:") ? path.string() : folder_resolved(path).string();
  if (!name.starts_with("file:"))
    if (auto refused = make_owner_only(name)) return std::unexpected(std::move(*refused));

  // Made before the connection is opened, so that every early return below closes it through the
  // destructor.
  auto impl = std::make_unique<Impl>();
  // NOMUTEX switches off SQLite's own locking of the connection; conn_mutex takes its place, so no
  // call may use the connection without it once the Store is handed out.
  const int rc = sqlite3_open_v2(name.c_str(), &impl->db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                                     SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
  if (rc != SQLITE_OK) return std::unexpected(impl->db ? impl->error() : std::string(sqlite3_errstr(rc)));
  // Comes before the schema statements, so that these too run with triggers and views off.
  if (auto refused = lock_down(impl->db)) return std::unexpected(std::move(*refused));
  Deadline deadline;
  if (limit) {
    deadline.at = std::chrono::steady_clock::now() + *limit;
    // The time counts from here. With an interval of 1 SQLite asks as often as it can, which ends
    // even a short statement soon after the deadline.
    sqlite3_progress_handler(impl->db, 1, &Deadline::check, &deadline);
  }
  auto made = impl->exec(kSchema);
  // The handler points to the local `deadline`, while the connection lives on in the Store; it
  // must be gone before this function returns.
  sqlite3_progress_handler(impl->db, 0, nullptr, nullptr);
  // Asked before `made`, because an interrupted statement also shows as an error, with a message
  // that says nothing of the time. `limit` has a value here: without one no handler was set and
  // `passed` stays false.
  if (deadline.passed) return std::unexpected("nicht innerhalb von " + duration_text(*limit) + " geöffnet");
  if (!made) return std::unexpected(made.error());
  return Store(std::move(impl));
}

void Store::sample(std::string_view id, std::int64_t ts, double value) {
  // A single NaN or infinity would spoil the sum of its minute and, through the merge, that of the
  // whole quarter.
  if (!std::isfinite(value)) return;
  const KeyView key{id, minute_of(ts)};
  std::lock_guard lock(impl_->buckets_mutex);
  auto it = impl_->buckets.find(key);
  // The string is built only for the first sample of a minute. A late sample for a minute already
  // written starts a new bucket, which the next flush merges into the stored row.
  if (it == impl_->buckets.end()) it = impl_->buckets.emplace(Key{std::string(id), key.minute}, Bucket{}).first;
  add_sample(it->second, value);
}

std::expected<std::size_t, std::string> Store::flush(std::int64_t until) {
  // The minute of `until` is still filling and stays: with 125000 the cut is 120000, so bucket
  // 60000 is written and bucket 120000 is not.
  const std::int64_t cut = minute_of(until);
  std::vector<std::pair<Key, Bucket>> taken;
  {
    std::lock_guard lock(impl_->buckets_mutex);
    for (auto it = impl_->buckets.begin(); it != impl_->buckets.end();) {
      if (it->first.minute < cut) {
        // The iterator moves on before its element leaves the map; extract leaves the other
        // iterators valid. The node also gives up its key for moving, which an ordinary map
        // element does not allow.
        auto node = impl_->buckets.extract(it++);
        taken.emplace_back(std::move(node.key()), node.mapped());
      } else {
        ++it;
      }
    }
  }
  if (taken.empty()) return 0;

  // The bucket lock is free by now, so sample does not wait for the disk.
  if (auto r = impl_->write_all(taken); !r) {
    // Nothing of this flush reached the database: the buckets go back, merged with samples
    // that arrived meanwhile, and the next flush writes them.
    std::lock_guard lock(impl_->buckets_mutex);
    // operator[] creates an empty bucket where no new sample has come, and merge_into then takes
    // the old one whole. Two old samples summing to 10 and a new one of 4 become sum 14, n = 3.
    for (auto& [key, bucket] : taken) merge_into(impl_->buckets[std::move(key)], bucket);
    return std::unexpected(r.error());
  }
  return taken.size();
}

std::expected<void, std::string> Store::checkpoint() {
  std::lock_guard lock(impl_->conn_mutex);
  int log = 0, moved = 0;
  // Works only while no statement of this connection is under way, which Reset and Owned see to.
  // Another connection that keeps the log in use makes it fail, and the error is passed on.
  if (sqlite3_wal_checkpoint_v2(impl_->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &moved) != SQLITE_OK)
    return std::unexpected(impl_->error());
  return {};
}

// Each deletion commits by itself, so a failure in a later step keeps the earlier ones; a repeated
// call simply goes on. Buckets in memory are not touched.
std::expected<void, std::string> Store::prune(std::int64_t now) {
  std::lock_guard lock(impl_->conn_mutex);
  const std::pair<const char*, std::int64_t> steps[] = {
      {"DELETE FROM minute WHERE ts < ?1", kMinuteKeepMs},
      {"DELETE FROM quarter WHERE ts < ?1", kQuarterKeepMs},
      {"DELETE FROM decision WHERE ts < ?1", kQuarterKeepMs},
  };
  for (const auto& [sql, age] : steps) {
    Owned s;
    if (auto r = impl_->prepare(s, sql); !r) return r;
    // A row exactly at the age limit stays. With now = 4000000000 the minute rows before 976000000
    // go.
    if (sqlite3_bind_int64(s.stmt, 1, now - age) != SQLITE_OK || sqlite3_step(s.stmt) != SQLITE_DONE)
      return std::unexpected(impl_->error());
  }
  return {};
}

std::expected<std::size_t, std::string> Store::drop_decisions_after(std::int64_t ts) {
  std::lock_guard lock(impl_->conn_mutex);
  Owned s;
  if (auto r = impl_->prepare(s, "DELETE FROM decision WHERE ts > ?1"); !r) return std::unexpected(r.error());
  if (sqlite3_bind_int64(s.stmt, 1, ts) != SQLITE_OK || sqlite3_step(s.stmt) != SQLITE_DONE)
    return std::unexpected(impl_->error());
  // Counts the rows of the latest change on the connection, so it must be read before the lock is
  // released.
  return static_cast<std::size_t>(sqlite3_changes(impl_->db));
}

// Sees only what flush has written; samples still in buckets are missing from the result. A window
// with to <= from gives an empty list.
std::expected<std::vector<Point>, std::string> Store::series(std::string_view id, std::int64_t from,
                                                             std::int64_t to) {
  // Wide arithmetic: the span may come from a request with any two numbers.
  const bool minutes = static_cast<__int128>(to) - from <= kMinuteSpanMs;
  std::lock_guard lock(impl_->conn_mutex);
  auto s = minutes ? impl_->cached(impl_->series_minute, kSeriesMinute)
                   : impl_->cached(impl_->series_quarter, kSeriesQuarter);
  if (!s) return std::unexpected(s.error());
  // At most one row per minute or quarter of the span; beyond 400 days only what is there.
  const __int128 span = static_cast<__int128>(to) - from;
  // The extra one covers windows off the grid: 59999 to 120001 spans 60002 ms, which divides to 1,
  // yet it holds the minutes 60000 and 120000. A full 48 h reserves 2881.
  const __int128 rows = span <= 0 ? 0 : span / (minutes ? 60'000 : 900'000) + 1;
  // The cap lies above the 38400 quarters of 400 days. It limits the reservation, not the rows
  // read.
  return impl_->points(*s, id, from, to, static_cast<std::size_t>(std::min<__int128>(rows, 40'000)));
}

std::expected<SeriesPiece, std::string> Store::series_piece(std::string_view id, std::int64_t from, std::int64_t to,
                                                           std::int64_t start, std::size_t rows) {
  // Measured on the whole window and not from `start`, so that all pieces come from the same
  // table; near the end the rest would otherwise fall under 48 h and switch to minutes.
  const bool minutes = static_cast<__int128>(to) - from <= kMinuteSpanMs;
  std::lock_guard lock(impl_->conn_mutex);
  auto s = minutes ? impl_->cached(impl_->series_minute_piece, kSeriesMinutePiece)
                   : impl_->cached(impl_->series_quarter_piece, kSeriesQuarterPiece);
  if (!s) return std::unexpected(s.error());
  sqlite3_stmt* st = *s;
  Reset reset{st};
  // Bounds the memory reserved below and keeps a huge `rows` from turning negative, which SQLite
  // would take as no limit.
  const auto limit = static_cast<sqlite3_int64>(std::min<std::size_t>(rows, 1u << 20));
  if (bind_text(st, 1, id) != SQLITE_OK || sqlite3_bind_int64(st, 2, std::max(from, start)) != SQLITE_OK ||
      sqlite3_bind_int64(st, 3, to) != SQLITE_OK || sqlite3_bind_int64(st, 4, limit) != SQLITE_OK)
    return std::unexpected(impl_->error());
  SeriesPiece out;
  out.points.reserve(static_cast<std::size_t>(limit));
  // Counts unreadable rows as well, because LIMIT counts them: comparing the readable points with
  // the limit would end the series too early.
  sqlite3_int64 stepped = 0;
  std::int64_t last = 0;
  bool beyond_numbers = false;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ++stepped;
    // Unreadable rows are left out, as in a whole read; the next piece starts after them too.
    // A time that is text or bytes sorts after every number: nothing readable follows it.
    const int type = sqlite3_column_type(st, 0);
    if (type == SQLITE_FLOAT) {
      // A time of 100.5 counts as 100, so the next piece starts at 101, behind this row. Near the
      // top of the 64-bit range the conversion would overflow, so the largest value stands in and
      // no further piece follows.
      const double t = std::floor(sqlite3_column_double(st, 0));
      last = t >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(t);
      continue;
    }
    if (type != SQLITE_INTEGER) {
      beyond_numbers = true;
      break;
    }
    last = sqlite3_column_int64(st, 0);
    if (!is_number(st, 1)) continue;
    out.points.push_back({last, sqlite3_column_double(st, 1)});
  }
  // SQLITE_ROW is no error here: the loop was left early at a time that is not a number.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(impl_->error());
  // Only a full piece can have a successor. With 3 rows at 60000, 120000 and 180000 the next one
  // starts at 180001 and finds 240000. If the full piece was the last, the next is empty and ends
  // the series. The largest time has no successor, and adding one would overflow.
  if (stepped == limit && !beyond_numbers && last < std::numeric_limits<std::int64_t>::max()) out.next = last + 1;
  return out;
}

// Quarter means whatever the length of the window, unlike series.
std::expected<std::vector<Point>, std::string> Store::quarters(std::string_view id, std::int64_t from,
                                                               std::int64_t to) {
  std::lock_guard lock(impl_->conn_mutex);
  auto s = impl_->cached(impl_->quarters, kQuarters);
  if (!s) return std::unexpected(s.error());
  return impl_->points(*s, id, from, to);
}

// The highest quarter mean, not the highest single sample, which would be in the max column.
std::expected<std::optional<double>, std::string> Store::max_quarter(std::string_view id, std::int64_t since) {
  std::lock_guard lock(impl_->conn_mutex);
  Owned s;
  if (auto r = impl_->prepare(s, "SELECT MAX(sum / n) FROM quarter WHERE id = ?1 AND ts >= ?2 AND n > 0"); !r)
    return std::unexpected(r.error());
  if (bind_text(s.stmt, 1, id) != SQLITE_OK || sqlite3_bind_int64(s.stmt, 2, since) != SQLITE_OK ||
      sqlite3_step(s.stmt) != SQLITE_ROW)
    return std::unexpected(impl_->error());
  // An aggregate without GROUP BY gives one row even when nothing matches, with NULL in it. No row
  // is therefore an error, while NULL means that there are no quarters.
  if (!is_number(s.stmt, 0)) return std::optional<double>();
  return std::optional<double>(sqlite3_column_double(s.stmt, 0));
}

std::optional<std::int64_t> Store::first_quarter(std::string_view id) {
  std::lock_guard lock(impl_->conn_mutex);
  Owned s;
  // MIN over no rows also gives a row with NULL, which the type test turns into none.
  if (!impl_->prepare(s, "SELECT MIN(ts) FROM quarter WHERE id = ?1") || bind_text(s.stmt, 1, id) != SQLITE_OK ||
      sqlite3_step(s.stmt) != SQLITE_ROW || sqlite3_column_type(s.stmt, 0) != SQLITE_INTEGER)
    return std::nullopt;
  return sqlite3_column_int64(s.stmt, 0);
}

// Stored at once and not batched. The table has no unique key, so equal decisions stay as separate
// rows.
std::expected<void, std::string> Store::log_decision(const Decision& d) {
  std::lock_guard lock(impl_->conn_mutex);
  Owned s;
  if (auto r = impl_->prepare(s, "INSERT INTO decision(ts, module, action, reason) VALUES(?1, ?2, ?3, ?4)"); !r)
    return r;
  if (sqlite3_bind_int64(s.stmt, 1, d.ts) != SQLITE_OK || bind_text(s.stmt, 2, d.module) != SQLITE_OK ||
      bind_text(s.stmt, 3, d.action) != SQLITE_OK || bind_text(s.stmt, 4, d.reason) != SQLITE_OK ||
      sqlite3_step(s.stmt) != SQLITE_DONE)
    return std::unexpected(impl_->error());
  return {};
}

std::expected<std::vector<Decision>, std::string> Store::decisions(std::int64_t limit) {
  std::lock_guard lock(impl_->conn_mutex);
  auto s = impl_->cached(impl_->decisions, kDecisions);
  if (!s) return std::unexpected(s.error());
  Reset reset{*s};
  // SQLite takes a negative limit as no limit; 0 gives an empty list.
  if (sqlite3_bind_int64(*s, 1, limit) != SQLITE_OK) return std::unexpected(impl_->error());
  return impl_->decision_rows(*s);
}

// The comparison respects case, and length and substr both count characters: "heat" finds "heater"
// but not "Heater".
std::expected<std::vector<Decision>, std::string> Store::decisions_range(std::string_view prefix, std::int64_t from,
                                                                         std::int64_t to) {
  std::lock_guard lock(impl_->conn_mutex);
  auto s = impl_->cached(impl_->decisions_range, kDecisionsRange);
  if (!s) return std::unexpected(s.error());
  Reset reset{*s};
  if (bind_text(*s, 1, prefix) != SQLITE_OK || sqlite3_bind_int64(*s, 2, from) != SQLITE_OK ||
      sqlite3_bind_int64(*s, 3, to) != SQLITE_OK)
    return std::unexpected(impl_->error());
  return impl_->decision_rows(*s);
}

std::optional<std::string> Store::get_kv(std::string_view key) {
  std::lock_guard lock(impl_->conn_mutex);
  Owned s;
  // An empty stored value comes back as an empty string, distinct from a missing key.
  if (!impl_->prepare(s, "SELECT v FROM kv WHERE k = ?1") || bind_text(s.stmt, 1, key) != SQLITE_OK ||
      sqlite3_step(s.stmt) != SQLITE_ROW || sqlite3_column_type(s.stmt, 0) == SQLITE_NULL)
    return std::nullopt;
  return column_text(s.stmt, 0);
}

std::expected<void, std::string> Store::set_kv(std::string_view key, std::string_view value) {
  std::lock_guard lock(impl_->conn_mutex);
  Owned s;
  // One statement inserts or replaces, so that a key has a single row and no moment without a
  // value.
  if (auto r = impl_->prepare(s, "INSERT INTO kv(k, v) VALUES(?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v");
      !r)
    return r;
  if (bind_text(s.stmt, 1, key) != SQLITE_OK || bind_text(s.stmt, 2, value) != SQLITE_OK ||
      sqlite3_step(s.stmt) != SQLITE_DONE)
    return std::unexpected(impl_->error());
  return {};
}

// The prefix "a_" finds "a_1" but not "ab1". Keys are ordered by their bytes, so capitals come
// before small letters.
std::vector<std::pair<std::string, std::string>> Store::kv_with_prefix(std::string_view prefix) {
  std::lock_guard lock(impl_->conn_mutex);
  Owned s;
  std::vector<std::pair<std::string, std::string>> out;
  // substr, not LIKE: '%' and '_' in the prefix are plain characters.
  if (!impl_->prepare(s, "SELECT k, v FROM kv WHERE substr(k, 1, length(?1)) = ?1 AND v IS NOT NULL ORDER BY k") ||
      bind_text(s.stmt, 1, prefix) != SQLITE_OK)
    return out;
  while (sqlite3_step(s.stmt) == SQLITE_ROW) out.emplace_back(column_text(s.stmt, 0), column_text(s.stmt, 1));
  return out;
}

std::expected<void, std::string> Store::backup_to(const std::filesystem::path& path) {
  std::error_code ec;
  // VACUUM INTO refuses a target that already has content but accepts an empty file, which is why
  // the one created below does not stand in its way.
  std::filesystem::remove(path, ec);  // an earlier copy; a failure shows in the copy itself
  const std::string name = path.string();
  // The copy holds the same login records as the database: created owner-only, then filled.
  if (const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  // Held for the whole copy, so that reads and writes of the store wait until it is done; sample
  // goes on unless a waiting flush has to put buckets back.
  std::lock_guard lock(impl_->conn_mutex);
  Owned s;
  if (auto r = impl_->prepare(s, "VACUUM INTO ?1"); !r) return r;
  if (bind_text(s.stmt, 1, name) != SQLITE_OK || sqlite3_step(s.stmt) != SQLITE_DONE)
    return std::unexpected(impl_->error());
  return {};
}

std::optional<std::string> check_file(const std::filesystem::path& path) {
  ReadOnly file;
  if (auto refused = file.open(path)) return refused;
  Owned s;
  // The 1 ends the check at the first problem, which is enough for a reason. A file that is no
  // database at all can already fail here.
  if (sqlite3_prepare_v2(file.db, "PRAGMA integrity_check(1)", -1, &s.stmt, nullptr) != SQLITE_OK)
    return std::string(sqlite3_errmsg(file.db));
  std::string verdict;
  const int step = sqlite3_step(s.stmt);
  // A check that passes gives the single row "ok"; any other text is the problem found. A step
  // that fails leaves its error message as the verdict.
  if (step == SQLITE_ROW && sqlite3_column_text(s.stmt, 0) != nullptr)
    verdict = column_text(s.stmt, 0);
  else if (step != SQLITE_DONE)
    verdict = sqlite3_errmsg(file.db);
  if (verdict == "ok") return std::nullopt;
  return verdict.empty() ? std::string("Prüfung ohne Ergebnis") : verdict;
}

std::optional<std::string> foreign_schema(const std::filesystem::path& path) {
  ReadOnly file;
  if (auto refused = file.open(path)) return refused;
  auto found = schema_of(file.db);
  if (!found) return found.error();
  // The schema this store makes, in a database of its own.
  sqlite3* own_db = nullptr;
  // Refers to own_db itself, not to its value at this point, so it closes whatever handle the open
  // below sets, even after a failure.
  struct Close {
    sqlite3*& db;
    ~Close() { sqlite3_close(db); }
  } close{own_db};
  if (sqlite3_open_v2(":memory:", &own_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(own_db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::string(sqlite3_errmsg(own_db));
  auto own = schema_of(own_db);
  if (!own) return own.error();

  // Every object must be one the store makes, made the same way (the same CREATE text). One it
  // lacks is no difference: open creates what an earlier history does not have yet.
  std::vector<std::string> diffs;
  for (const auto& o : *found) {
    // The statistics ANALYZE keeps for the query planner, in the form SQLite gives them.
    if (o.type == "table" && o.name == "sqlite_stat1" && o.sql == "CREATE TABLE sqlite_stat1(tbl,idx,stat)") continue;
    const auto mine = std::find_if(own->begin(), own->end(), [&](const SchemaObject& x) { return x.name == o.name; });
    if (mine == own->end()) {
      diffs.push_back(named(o.type, o.name) + " gehört nicht dazu");
    } else if (mine->type != o.type) {
      // The store makes only tables and indexes, so two wordings are enough.
      diffs.push_back("„" + o.name + (mine->type == "table" ? "“ ist keine Tabelle" : "“ ist kein Index"));
    } else if (mine->table != o.table || mine->sql != o.sql) {
      // Shows afterwards whether the column comparison named anything. With equal columns the
      // difference lies in types, keys or wording, and the general message is given instead.
      const auto before = diffs.size();
      if (o.type == "table") {
        // Each table is read through its own connection: first the columns missing there, then
        // those the store does not know.
        const auto theirs = columns_of(file.db, o.name), ours = columns_of(own_db, o.name);
        for (const auto& c : ours)
          if (std::find(theirs.begin(), theirs.end(), c) == theirs.end())
            diffs.push_back(named(o.type, o.name) + " ohne Spalte „" + c + "“");
        for (const auto& c : theirs)
          if (std::find(ours.begin(), ours.end(), c) == ours.end())
            diffs.push_back(named(o.type, o.name) + " mit fremder Spalte „" + c + "“");
      }
      if (diffs.size() == before) diffs.push_back(named(o.type, o.name) + " anders angelegt");
    }
  }
  if (diffs.empty()) return std::nullopt;
  // The first difference, and how many more there are.
  if (diffs.size() == 1) return diffs.front();
  // The number includes the difference already named: three in all read "(Abweichungen insgesamt:
  // 3)".
  return diffs.front() + " (Abweichungen insgesamt: " + std::to_string(diffs.size()) + ")";
}

}  // namespace qlm_store
