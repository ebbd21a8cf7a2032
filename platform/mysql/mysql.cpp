/*
 * Wraps the MariaDB client library in owning types that report failures as Result values. The
 * central piece is Session, which owns the connected handle and a flag saying whether it may be
 * used again; connections, statements, row cursors and transactions share it through shared_ptr,
 * so the handle is closed when the last of them goes. Server and client error numbers pass through
 * one classification that also clears the flag when the session is lost or its node is not ready.
 * Pool reads that flag, and probes the socket, to decide which connections are kept or handed out
 * again.
 */
#include "platform/mysql/mysql.hpp"

#include <errmsg.h>
#include <errno.h>
#include <mysql.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform::mysql {

namespace {

// Connector/C wants one library initialisation per process and one per thread that
// uses it; the thread's share is released when the thread ends.
void initThread() {
  // mysql_library_init is not thread-safe, so concurrent first callers wait here until one of them
  // has finished it.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  // Built on a thread's first call and destroyed at that thread's exit; later calls on the same
  // thread cost next to nothing, which is why functions here call initThread freely.
  thread_local struct ThreadGuard {
    ThreadGuard() { mysql_thread_init(); }
    ~ThreadGuard() { mysql_thread_end(); }
  } guard;
  (void)guard;
}

constexpr unsigned kUnknownCommand = 1047;  // ER_UNKNOWN_COM_ERROR: a cluster node not ready
// ER_ERROR_DURING_COMMIT: what a cluster node outside the primary component answers to a
// COMMIT ("Not connected to Primary Component"); the commit's outcome is then settled.
constexpr unsigned kErrorDuringCommit = 1180;

// Errors after which the session is gone or out of step with the server.
bool endsSession(unsigned code) {
  constexpr unsigned kConnectionKilled = 1927;  // ER_CONNECTION_KILLED
  constexpr unsigned kServerShutdown = 1053;    // ER_SERVER_SHUTDOWN
  // Client-side numbers mean the connection itself failed, for example 2006 (server has gone
  // away). The two server numbers are answers sent just before the server drops the session.
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == kConnectionKilled ||
         code == kServerShutdown;
}

// The kind of a failure by the client's or the server's error number.
platform::ErrorKind kindOf(unsigned code) {
  constexpr unsigned kDeadlock = 1213;  // ER_LOCK_DEADLOCK, also a cluster's certification conflict
  constexpr unsigned kLockWaitTimeout = 1205;  // ER_LOCK_WAIT_TIMEOUT
  // A failure without a number says nothing about the session, so it is kept apart from kRefused,
  // which stands for a server that answered and declined the statement.
  if (code == 0) return platform::ErrorKind::kUnknown;
  if (endsSession(code)) return platform::ErrorKind::kConnectionLost;
  if (code == kDeadlock || code == kLockWaitTimeout) return platform::ErrorKind::kConflict;
  if (code == kUnknownCommand || code == kErrorDuringCommit) return platform::ErrorKind::kNotReady;
  return platform::ErrorKind::kRefused;
}

// Gives empty statement arguments a non-null buffer, as the data pointer of an empty string_view
// may be null.
const char kEmpty[] = "";

}  // namespace

// ---- Session ----

// The connected handle and whether it may be used again.
class Session {
 public:
  // Takes ownership of the handle, connected or not; the destructor closes it.
  explicit Session(MYSQL* m) : mysql_(m) {}
  ~Session() {
    // The last owner may be released on a thread that has not used the library yet.
    initThread();
    mysql_close(mysql_);
  }
  // A copy would close the same handle twice.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  MYSQL* Handle() const { return mysql_; }
  bool Usable() const { return usable_; }
  void MarkUnusable() { usable_ = false; }

  // The last failure on the handle, noted.
  Error LastError() {
    // Number and message are read from the handle before another call on it can replace them.
    const unsigned code = mysql_errno(mysql_);
    NoteFailure(code);
    return Error{mysql_error(mysql_), kindOf(code), code};
  }

  // The flag goes from true to false and is not set back, so a session once marked stays out of
  // the pool. A conflict or a refused statement leaves it usable.
  void NoteFailure(unsigned code) {
    // A node that is not ready stays so for a while: the next caller connects afresh,
    // perhaps to another server of the cluster.
    if (endsSession(code) || kindOf(code) == platform::ErrorKind::kNotReady) usable_ = false;
  }

  Result<void> Execute(std::string_view sql) {
    initThread();
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return std::unexpected(LastError());
    // A result, if any, is freed unread.
    MYSQL_RES* res = mysql_store_result(mysql_);
    // The result has to be taken off the connection even if nobody wants it, or the next command
    // would be out of step. A null result is normal for statements without columns; with a nonzero
    // field count it means that storing the rows failed.
    if (res != nullptr) {
      mysql_free_result(res);
    } else if (mysql_field_count(mysql_) != 0) {
      return std::unexpected(LastError());
    }
    return {};
  }

 private:
  MYSQL* mysql_;
  bool usable_ = true;
};

// ---- Rows ----

// What a cursor reads from: a plain query's stored result, or a prepared statement's.
class Rows::Source {
 public:
  // Rows deletes its source through this base class.
  virtual ~Source() = default;
  virtual std::size_t Columns() const = 0;
  virtual std::size_t Count() const = 0;
  // True when a row is ready, false after the last one, an error when reading failed.
  virtual Result<bool> Next() = 0;
  virtual bool IsNull(std::size_t column) const = 0;
  virtual std::string_view Text(std::size_t column) const = 0;
  // Column metadata for Rows::Name; it stays owned by the source.
  virtual MYSQL_RES* Meta() const = 0;
};

namespace {

struct ResultFree {
  void operator()(MYSQL_RES* res) const {
    // A result may be freed on a different thread from the one that read it.
    initThread();
    mysql_free_result(res);
  }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFree>;

// The rows of Connection::Query, all read from the server at once.
class QueryRows final : public Rows::Source {
 public:
  // Takes ownership of res, which must not be null, as the column count is read from it at once.
  QueryRows(std::shared_ptr<Session> session, MYSQL_RES* res)
      : session_(std::move(session)), res_(res), columns_(mysql_num_fields(res)) {}

  std::size_t Columns() const override { return columns_; }
  std::size_t Count() const override {
    return static_cast<std::size_t>(mysql_num_rows(res_.get()));
  }
  Result<bool> Next() override {
    initThread();
    row_ = mysql_fetch_row(res_.get());
    if (row_ == nullptr) {
      if (mysql_errno(session_->Handle()) != 0) return std::unexpected(session_->LastError());
      return false;
    }
    // The lengths belong to the current row and are fetched anew for each one. They are needed
    // because a value may contain zero bytes, so its end cannot be found by searching.
    lengths_ = mysql_fetch_lengths(res_.get());
    return true;
  }
  bool IsNull(std::size_t column) const override {
    // Before the first Next and after the last row there is no current row, and columns read as
    // NULL. The index is not checked against the column count.
    return row_ == nullptr || row_[column] == nullptr;
  }
  std::string_view Text(std::size_t column) const override {
    if (IsNull(column)) return {};
    // The view points into the stored result and ends with it.
    return {row_[column], lengths_[column]};
  }
  MYSQL_RES* Meta() const override { return res_.get(); }

 private:
  std::shared_ptr<Session> session_;  // before the result, so it is freed first
  ResultPtr res_;
  std::size_t columns_;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
};

// The rows of Statement::Fetch: each column bound to a buffer of its own, grown when a
// value does not fit. The result is freed on the statement, which stays the Statement's.
class StatementRows final : public Rows::Source {
 public:
  StatementRows(std::shared_ptr<Session> session, MYSQL_STMT* stmt, ResultPtr meta)
      : session_(std::move(session)), stmt_(stmt), meta_(std::move(meta)) {}
  ~StatementRows() override {
    initThread();
    mysql_stmt_free_result(stmt_);
  }

  // Binds every column as text; buffers sized by the longest value stored.
  Result<void> Bind() {
    const unsigned columns = mysql_num_fields(meta_.get());
    // max_length is filled in because Fetch sets STMT_ATTR_UPDATE_MAX_LENGTH before it stores the
    // result.
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta_.get());
    // The vectors get their final size before bindAll, since the binds keep pointers to their
    // elements; resizing a vector later would leave those pointers dangling.
    binds_.resize(columns);
    buffers_.resize(columns);
    lengths_.assign(columns, 0);
    nulls_.assign(columns, 0);
    errors_.assign(columns, 0);
    // A longest value of 10 bytes gives max(11, 64) = 64 bytes, one of 200 bytes gives 201.
    for (unsigned i = 0; i < columns; ++i) {
      // Numbers arrive converted to text; 64 bytes hold any of them.
      buffers_[i].resize(std::max<unsigned long>(fields[i].max_length + 1, 64));
    }
    bindAll();
    if (columns > 0 && mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return fail();
    return {};
  }

  std::size_t Columns() const override { return binds_.size(); }
  std::size_t Count() const override {
    return static_cast<std::size_t>(mysql_stmt_num_rows(stmt_));
  }
  Result<bool> Next() override {
    initThread();
    // The fetch writes into the bound buffers, so views returned by Text for the previous row no
    // longer hold its values.
    const int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) return false;
    if (rc == 1) return fail();
    // Truncation is not a failure: the row is current, and the columns that were cut are read
    // again before the caller sees them.
    if (rc == MYSQL_DATA_TRUNCATED) {
      if (auto grown = fetchTruncated(); !grown) return std::unexpected(grown.error());
    }
    return true;
  }
  bool IsNull(std::size_t column) const override { return nulls_[column] != 0; }
  std::string_view Text(std::size_t column) const override {
    if (IsNull(column)) return {};
    // The library reports a value's full length even when it was cut, so the view is limited to
    // what the buffer holds.
    return {buffers_[column].data(),
            std::min<std::size_t>(lengths_[column], buffers_[column].size())};
  }
  MYSQL_RES* Meta() const override { return meta_.get(); }

 private:
  std::unexpected<Error> fail() {
    // Statement errors are kept on the statement handle, not the connection's, so
    // Session::LastError would miss them; the session is told the number by hand.
    const unsigned code = mysql_stmt_errno(stmt_);
    session_->NoteFailure(code);
    return Fail(mysql_stmt_error(stmt_), kindOf(code), code);
  }

  // Fills the binds from the present buffer addresses and sizes, so it must run again after a
  // buffer has been resized.
  void bindAll() {
    for (std::size_t i = 0; i < binds_.size(); ++i) {
      binds_[i] = MYSQL_BIND{};
      binds_[i].buffer_type = MYSQL_TYPE_STRING;
      binds_[i].buffer = buffers_[i].data();
      binds_[i].buffer_length = buffers_[i].size();
      binds_[i].length = &lengths_[i];
      binds_[i].is_null = &nulls_[i];
      binds_[i].error = &errors_[i];
    }
  }

  // Reads again, into larger buffers, the columns that did not fit.
  Result<void> fetchTruncated() {
    bool rebind = false;
    for (unsigned i = 0; i < binds_.size(); ++i) {
      // Skips columns that fit, including those flagged for a reason other than length. A 200-byte
      // value in a 64-byte buffer passes: the buffer grows to 200 and the column is read again
      // from offset 0.
      if (!errors_[i] || lengths_[i] <= buffers_[i].size()) continue;
      buffers_[i].resize(lengths_[i]);
      MYSQL_BIND one{};
      one.buffer_type = MYSQL_TYPE_STRING;
      one.buffer = buffers_[i].data();
      one.buffer_length = buffers_[i].size();
      one.length = &lengths_[i];
      one.is_null = &nulls_[i];
      if (mysql_stmt_fetch_column(stmt_, &one, i, 0) != 0) return Fail(mysql_stmt_error(stmt_));
      rebind = true;
    }
    if (rebind) {
      // Resizing may have moved the buffers, while the statement still holds the old addresses;
      // without this the next fetch would write to freed memory.
      bindAll();
      if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return Fail(mysql_stmt_error(stmt_));
    }
    return {};
  }

  std::shared_ptr<Session> session_;
  // Borrowed from the Statement, which must outlive these rows: fetching and the destructor both
  // use it.
  MYSQL_STMT* stmt_;
  ResultPtr meta_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::string> buffers_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errors_;
};

}  // namespace

// ---- Connection ----

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// False for a connection without a session, such as one that has been moved from.
bool Connection::Usable() const { return session_ && session_->Usable(); }

st_mysql* Connection::Handle() const { return session_ ? session_->Handle() : nullptr; }

Result<Connection> Connection::Open(const Settings& settings) {
  // With a single configured host there is neither a readiness check nor a connect timeout; both
  // belong to choosing among several servers.
  if (settings.addresses.empty()) return openAt(settings, settings.host, settings.port, 0);
  // Each server's failure is kept, so the error says why none could be used.
  std::string why;
  platform::ErrorKind kind = platform::ErrorKind::kConnectionLost;
  unsigned code = 0;
  // Servers are tried in the listed order and the first ready one wins, so later addresses serve
  // as fallbacks.
  for (const Address& a : settings.addresses) {
    auto conn = openAt(settings, a.host, a.port, settings.connectTimeout);
    if (conn) {
      auto ready = conn->checkReady();
      if (ready) return conn;
      // Replacing the value closes this server's connection before the next one is tried.
      conn = std::unexpected(ready.error());
    }
    const Error& e = conn.error();
    // The code comes from the first server that failed, while the kind comes from the last failure
    // that was not a lost connection, so the two may describe different servers.
    if (why.empty()) code = e.code;
    // Not ready anywhere says more than unreachable somewhere.
    if (e.kind != platform::ErrorKind::kConnectionLost) kind = e.kind;
    why += (why.empty() ? "" : "; ") + ToString(a) + ": " + e.message;
  }
  return Fail("no server of " + std::to_string(settings.addresses.size()) + " is ready: " + why,
              kind, code);
}

// The value of the one row a SHOW ... LIKE statement returns; empty when there is none.
Result<std::string> Connection::shownValue(std::string_view sql) {
  auto rows = Query(sql);
  if (!rows) return std::unexpected(rows.error());
  auto next = rows->Next();
  if (!next) return std::unexpected(next.error());
  // SHOW answers with the name in column 0 and the value in column 1.
  if (!*next || rows->Columns() < 2) return std::string();
  return std::string(rows->Text(1));
}

Result<void> Connection::checkReady() {
  // A server without a cluster provider reports wsrep_ready OFF too: only wsrep_on tells.
  auto on = shownValue("SHOW GLOBAL VARIABLES LIKE 'wsrep_on'");
  if (!on) return std::unexpected(on.error());
  // A server that does not know the variable gives an empty value and passes like one with it OFF:
  // without a cluster there is nothing to wait for.
  if (*on != "ON") return {};
  auto ready = shownValue("SHOW GLOBAL STATUS LIKE 'wsrep_ready'");
  if (!ready) return std::unexpected(ready.error());
  if (*ready != "ON") {
    // The queries themselves succeeded, so no failure was noted on the session; it has to be
    // marked here. The error carries the number a node that is not ready gives itself, which
    // kindOf also maps to kNotReady.
    session_->MarkUnusable();
    return Fail("the node is not ready (wsrep_ready " + *ready + ")",
                platform::ErrorKind::kNotReady, kUnknownCommand);
  }
  // Makes reads wait until the node has applied the cluster's earlier writes, so a read here sees
  // what was committed through another node. It is a session setting, hence repeated for each
  // connection opened.
  return Execute("SET SESSION wsrep_sync_wait = 1");
}

Result<Connection> Connection::openAt(const Settings& settings, const std::string& host,
                                      unsigned port, unsigned connectTimeout) {
  initThread();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Fail("mysql_init: out of memory");
  // The session owns the handle from here on, so the early returns below close it.
  Connection conn;
  conn.session_ = std::make_shared<Session>(m);

  const unsigned tcp = MYSQL_PROTOCOL_TCP;
  const unsigned noTimeout = 0;  // 0: wait as long as it takes
  const unsigned noLocalInfile = 0;
  const unsigned long maxPacket = kMaxAllowedPacket;
  const my_bool off = 0;
  struct Option {
    mysql_option option;
    const void* value;
    const char* name;
  };
  // Values are passed by address, so the locals above must live until the loop is done. Reconnect
  // is off because a silent reconnect would drop the open transaction, the prepared statements and
  // the session settings without telling the caller.
  const Option options[] = {
      {MYSQL_OPT_PROTOCOL, &tcp, "MYSQL_OPT_PROTOCOL"},
      {MYSQL_SET_CHARSET_NAME, kCharset, "MYSQL_SET_CHARSET_NAME"},
      {MYSQL_OPT_MAX_ALLOWED_PACKET, &maxPacket, "MYSQL_OPT_MAX_ALLOWED_PACKET"},
      {MYSQL_OPT_SSL_ENFORCE, &off, "MYSQL_OPT_SSL_ENFORCE"},
      {MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off, "MYSQL_OPT_SSL_VERIFY_SERVER_CERT"},
      {MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout, "MYSQL_OPT_CONNECT_TIMEOUT"},
      {MYSQL_OPT_READ_TIMEOUT, &noTimeout, "MYSQL_OPT_READ_TIMEOUT"},
      {MYSQL_OPT_WRITE_TIMEOUT, &noTimeout, "MYSQL_OPT_WRITE_TIMEOUT"},
      {MYSQL_OPT_RECONNECT, &off, "MYSQL_OPT_RECONNECT"},
      {MYSQL_OPT_LOCAL_INFILE, &noLocalInfile, "MYSQL_OPT_LOCAL_INFILE"},
      {MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuth, "MARIADB_OPT_RESTRICTED_AUTH"},
  };
  for (const Option& o : options) {
    // A refused option fails the connection rather than letting it run with a different setting
    // from the one asked for.
    if (mysql_optionsv(m, o.option, o.value) != 0) {
      return Fail(std::string("mysql_optionsv(") + o.name + "): option refused");
    }
  }

  // Null connects without selecting a default database.
  const char* db = settings.database.empty() ? nullptr : settings.database.c_str();
  if (mysql_real_connect(m, host.c_str(), settings.user.c_str(), settings.password.c_str(), db,
                         port, nullptr, 0) == nullptr) {
    return std::unexpected(conn.session_->LastError());
  }

  const int fd = conn.Socket();
  const int on = 1;
  // Reads and writes have no timeout, so keepalive probes are what lets the kernel notice a peer
  // that vanished without closing.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return Fail("setsockopt(SO_KEEPALIVE): " + platform::ErrnoText(errno));
  }
  return conn;
}

Result<void> Connection::Execute(std::string_view sql) { return session_->Execute(sql); }

Result<Rows> Connection::Query(std::string_view sql) {
  initThread();
  MYSQL* m = session_->Handle();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    return std::unexpected(session_->LastError());
  }
  MYSQL_RES* res = mysql_store_result(m);
  if (res == nullptr) {
    // Columns without a result mean the rows could not be stored. No columns means a statement
    // such as UPDATE, which has taken effect even though this returns an error.
    if (mysql_field_count(m) != 0) return std::unexpected(session_->LastError());
    return Fail("the statement returned no rows");
  }
  // The rows share the session, so they stay readable after the Connection is gone.
  return Rows(std::make_unique<QueryRows>(session_, res));
}

Result<Statement> Connection::Prepare(std::string_view sql) {
  initThread();
  MYSQL_STMT* stmt = mysql_stmt_init(session_->Handle());
  if (stmt == nullptr) return std::unexpected(session_->LastError());
  // Wrapped before preparing, so a failed prepare still closes the handle, after its error has
  // been read.
  Statement statement(session_, stmt);
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    return std::unexpected(statement.error());
  }
  return statement;
}

Result<void> Connection::Ping() {
  initThread();
  if (mysql_ping(session_->Handle()) != 0) return std::unexpected(session_->LastError());
  return {};
}

Result<void> Connection::Begin() { return Execute("START TRANSACTION"); }
Result<void> Connection::Commit() { return Execute("COMMIT"); }
Result<void> Connection::Rollback() { return Execute("ROLLBACK"); }

// The server's id for this connection, as used by KILL, not an operating system thread.
std::uint64_t Connection::ThreadId() const { return mysql_thread_id(session_->Handle()); }

int Connection::Socket() const {
  if (!session_) return -1;
  const my_socket fd = mysql_get_socket(session_->Handle());
  return fd < 0 ? -1 : static_cast<int>(fd);
}

// Peeks at the socket without blocking, consuming data or asking the server, so it is cheap enough
// for Acquire to call under the pool's lock. It does not prove that the server would still answer.
bool Connection::IdleAndOpen() const {
  const int fd = Socket();
  if (!Usable() || fd < 0) return false;
  for (;;) {
    char b;
    const ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;  // the server closed it
    if (n > 0) return false;   // bytes nobody asked for: out of step
    if (errno == EINTR) continue;
    // Nothing to read on an open socket is the healthy state between commands; other errors, such
    // as a reset, mean it is lost.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// ---- Statement ----

void Statement::Closer::operator()(st_mysql_stmt* stmt) const {
  initThread();
  mysql_stmt_close(stmt);
}

Statement::Statement(std::shared_ptr<Session> session, st_mysql_stmt* stmt)
    : session_(std::move(session)), stmt_(stmt) {}

Error Statement::error() const {
  const unsigned code = mysql_stmt_errno(stmt_.get());
  session_->NoteFailure(code);
  return Error{mysql_stmt_error(stmt_.get()), kindOf(code), code};
}

Result<void> Statement::Execute(std::span<const std::string_view> args) {
  initThread();
  // Cleared first, so after a failed run InsertId and Fetch refuse instead of answering from an
  // earlier one.
  executed_ = false;
  MYSQL_STMT* stmt = stmt_.get();
  const unsigned long want = mysql_stmt_param_count(stmt);
  if (want != args.size()) {
    return Fail("sql: expected " + std::to_string(want) + " arguments, got " +
                std::to_string(args.size()));
  }
  // Both vectors have their final size before the loop because each bind points into lengths. They
  // and the callers' strings are needed until mysql_stmt_execute returns; the next run binds
  // afresh.
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<unsigned long> lengths(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    lengths[i] = args[i].size();
    // Arguments go as text and the server converts them to the column's type. There is no way to
    // pass NULL: an empty view is sent as an empty string.
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = const_cast<char*>(args[i].empty() ? kEmpty : args[i].data());
    binds[i].buffer_length = lengths[i];
    binds[i].length = &lengths[i];
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
    return std::unexpected(error());
  }
  if (mysql_stmt_execute(stmt) != 0) return std::unexpected(error());
  executed_ = true;
  return {};
}

Result<std::uint64_t> Statement::InsertId() const {
  if (!executed_) return Fail("sql: the statement has not been executed");
  return mysql_stmt_insert_id(stmt_.get());
}

Result<Rows> Statement::Fetch() {
  initThread();
  if (!executed_) return Fail("sql: the statement has not been executed");
  MYSQL_STMT* stmt = stmt_.get();
  // Null for a statement without result columns, such as an INSERT.
  ResultPtr meta(mysql_stmt_result_metadata(stmt));
  if (meta == nullptr) return Fail("the statement returned no rows");
  // The whole result is read at once, so the connection is free again right after.
  const my_bool updateMaxLength = 1;
  // Must come before the store, which is when the longest values are measured. Without it Bind
  // would size buffers too small and long values would take the slower path through
  // fetchTruncated.
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
  if (mysql_stmt_store_result(stmt) != 0) return std::unexpected(error());
  auto rows = std::make_unique<StatementRows>(session_, stmt, std::move(meta));
  // On failure the rows object is destroyed here and frees the stored result.
  if (auto bound = rows->Bind(); !bound) return std::unexpected(bound.error());
  return Rows(std::move(rows));
}

Rows::Rows(std::unique_ptr<Source> source) : source_(std::move(source)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
// Defined here because Source is a complete type in this file, which its unique_ptr needs in order
// to delete it.
Rows::~Rows() = default;

std::size_t Rows::Columns() const { return source_->Columns(); }
std::size_t Rows::Count() const { return source_->Count(); }
Result<bool> Rows::Next() { return source_->Next(); }
bool Rows::IsNull(std::size_t column) const { return source_->IsNull(column); }
std::string_view Rows::Text(std::size_t column) const { return source_->Text(column); }

std::string_view Rows::Name(std::size_t column) const {
  MYSQL_RES* meta = source_->Meta();
  // Unlike IsNull and Text, an index out of range is answered with an empty name. The view points
  // into the metadata and lasts as long as the rows.
  if (meta == nullptr || column >= source_->Columns()) return {};
  const MYSQL_FIELD* field = mysql_fetch_field_direct(meta, static_cast<unsigned>(column));
  return field == nullptr ? std::string_view{} : std::string_view(field->name, field->name_length);
}

// ---- Pool ----

std::shared_ptr<Pool> Pool::Make(Settings settings, std::size_t maxIdle) {
  // Acquire calls shared_from_this, which needs the pool to be owned by a shared_ptr from the
  // start.
  return std::shared_ptr<Pool>(new Pool(std::move(settings), maxIdle));
}

// Reuses the connection returned last, dropping stale ones on the way, and opens a new one when
// none is left. maxIdle_ limits the connections kept, not those in use, so this does not wait for
// one to come back.
Result<Lease> Pool::Acquire() {
  initThread();
  // Declared before the lock, so even on the early return it is destroyed after the mutex is
  // released.
  std::vector<std::unique_ptr<Connection>> discarded;  // closed outside the lock
  {
    std::lock_guard lock(mutex_);
    while (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->IdleAndOpen()) return Lease(shared_from_this(), std::move(conn));
      discarded.push_back(std::move(conn));
    }
  }
  // Stale connections are closed before a connect that may take long, which runs without the lock
  // so other threads can go on using the pool.
  discarded.clear();
  auto opened = Connection::Open(settings_);
  if (!opened) return std::unexpected(opened.error());
  return Lease(shared_from_this(), std::make_unique<Connection>(std::move(*opened)));
}

std::size_t Pool::Idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void Pool::giveBack(std::unique_ptr<Connection> conn) {
  // An unusable connection is closed here by leaving the function, without taking the lock.
  if (!conn->Usable()) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < maxIdle_) {
    idle_.push_back(std::move(conn));
    return;
  }
  // Beyond the idle limit: closed when conn goes out of scope (after the lock).
}

Lease::Lease(Lease&&) noexcept = default;

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The lease's own connection goes back to its pool before the other's is taken over;
    // overwriting conn_ would close it instead.
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  // Both are empty in a lease that was moved from or already released, so a connection is given
  // back once.
  if (pool_ && conn_) pool_->giveBack(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

// ---- Transaction ----

Result<Transaction> Transaction::Begin(Connection& conn) {
  auto begun = conn.Begin();
  if (!begun) return std::unexpected(begun.error());
  // Holds the session, not the Connection, so moving the Connection meanwhile does no harm.
  return Transaction(conn.session_);
}

Transaction::~Transaction() {
  // Empty once Commit has been called, whatever its outcome.
  if (session_ == nullptr) return;
  // If the rollback fails the transaction may still be open, so the session must not reach another
  // caller through the pool.
  if (!session_->Execute("ROLLBACK")) session_->MarkUnusable();
}

Result<void> Transaction::Commit() {
  // Taken out first, so the destructor sends no ROLLBACK after a commit attempt and a second
  // Commit fails without reaching the server.
  const std::shared_ptr<Session> session = std::exchange(session_, nullptr);
  if (session == nullptr) return Fail("sql: the transaction has ended");
  auto committed = session->Execute("COMMIT");
  if (!committed) {
    // The server's state of the transaction is unknown now; never reuse the session.
    session->MarkUnusable();
    return std::unexpected(committed.error());
  }
  return {};
}

}  // namespace platform::mysql
