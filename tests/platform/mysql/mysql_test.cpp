#include "platform/mysql/mysql.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/db_env.hpp"

namespace {

using platform::mysql::Connection;
using platform::mysql::Pool;
using platform::mysql::Settings;
using support::QueryAll;
using support::ScratchDatabase;

// One value of the first row of a query; "<error: ...>" or "<no row>" otherwise.
std::string scalar(Connection& conn, std::string_view sql) {
  auto rows = QueryAll(conn, sql);
  if (!rows) return "<error: " + rows.error().message + ">";
  if (rows->empty() || (*rows)[0].empty()) return "<no row>";
  return (*rows)[0][0].value_or("<null>");
}

// The session counter name of SHOW SESSION STATUS, as a number.
long sessionStatus(Connection& conn, std::string_view name) {
  const std::string v = scalar(conn,
                               "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
                               "VARIABLE_NAME = '" +
                                   std::string(name) + "'");
  return std::stol(v);
}

struct Scratch {
  ScratchDatabase db;
  Settings app;
};

// A scratch database and the application account's settings for it.
std::optional<Scratch> makeScratch(std::string& why) {
  auto db = ScratchDatabase::Create();
  if (!db) {
    why = db.error().message;
    return std::nullopt;
  }
  auto app = support::AppSettings(db->Name());
  if (!app) {
    why = app.error().message;
    return std::nullopt;
  }
  return Scratch{std::move(*db), std::move(*app)};
}

#define SCRATCH(var)                 \
  QUENDRAL_REQUIRE_DB();             \
  std::string var##_why;             \
  auto var = makeScratch(var##_why); \
  ASSERT_TRUE(var.has_value()) << var##_why;

// Polls until the server no longer lists the session.
bool waitSessionGone(Connection& admin, std::uint64_t id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (scalar(admin, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                          std::to_string(id)) == "0") {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

TEST(MysqlConnection, HoldsTheFixedSettings) {
  SCRATCH(s);
  auto conn = Connection::Open(s->app);
  ASSERT_TRUE(conn) << conn.error().message;
  MYSQL* m = conn->Handle();

  // Collation 45 announced in the handshake: the client's own record and the server's.
  MY_CHARSET_INFO cs{};
  mysql_get_character_set_info(m, &cs);
  EXPECT_EQ(cs.number, 45u);
  EXPECT_STREQ(cs.name, "utf8mb4_general_ci");

  unsigned long maxPacket = 0;
  ASSERT_EQ(mysql_get_optionv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &maxPacket), 0);
  EXPECT_EQ(maxPacket, 67108864ul);

  for (mysql_option o :
       {MYSQL_OPT_CONNECT_TIMEOUT, MYSQL_OPT_READ_TIMEOUT, MYSQL_OPT_WRITE_TIMEOUT}) {
    unsigned timeout = 99;
    ASSERT_EQ(mysql_get_optionv(m, o, &timeout), 0);
    EXPECT_EQ(timeout, 0u) << "option " << o;
  }
  my_bool reconnect = 1;
  ASSERT_EQ(mysql_get_optionv(m, MYSQL_OPT_RECONNECT, &reconnect), 0);
  EXPECT_EQ(reconnect, 0);

  EXPECT_EQ(mysql_get_ssl_cipher(m), nullptr);
  int keepAlive = 0;
  socklen_t len = sizeof keepAlive;
  ASSERT_EQ(getsockopt(conn->Socket(), SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &len), 0);
  EXPECT_EQ(keepAlive, 1);

  struct Case {
    const char* sql;
    std::string want;
  } cases[] = {
      {"SELECT @@collation_connection", "utf8mb4_general_ci"},
      {"SELECT @@character_set_client", "utf8mb4"},
      {"SELECT @@character_set_results", "utf8mb4"},
      {"SELECT DATABASE()", s->db.Name()},
      {"SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
       "WHERE VARIABLE_NAME = 'Ssl_cipher'",
       ""},
      {"SELECT SUBSTRING_INDEX(HOST, ':', 1) FROM information_schema.PROCESSLIST "
       "WHERE ID = CONNECTION_ID()",
       "127.0.0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(scalar(*conn, c.sql), c.want) << c.sql;
}

// The general log shows what the server received in a session: after the login, a fresh
// connection must have sent nothing at all.
TEST(MysqlConnection, SendsNoStatementAfterLogin) {
  SCRATCH(s);
  Connection& admin = s->db.Admin();
  ASSERT_TRUE(admin.Execute("SET GLOBAL log_output = 'TABLE'"));
  ASSERT_TRUE(admin.Execute("SET GLOBAL general_log = 1"));
  struct LogOff {
    ~LogOff() {
      if (auto a = support::AdminConnection()) (void)a->Execute("SET GLOBAL general_log = 0");
    }
  } logOff;

  // Session ids start again at every server start, and the log table keeps its rows:
  // only this session's lifetime counts.
  const std::string since = scalar(admin, "SELECT NOW(6)");
  auto conn = Connection::Open(s->app);
  ASSERT_TRUE(conn) << conn.error().message;
  const std::string id = std::to_string(conn->ThreadId());
  const std::string logged = "SELECT command_type FROM mysql.general_log WHERE thread_id = " + id +
                             " AND event_time >= '" + since + "' ORDER BY event_time";

  auto before = QueryAll(admin, logged);
  ASSERT_TRUE(before) << before.error().message;
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0][0], "Connect");

  // The log does see this session's statements.
  ASSERT_EQ(scalar(*conn, "SELECT 7"), "7");
  auto after = QueryAll(admin, logged);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->size(), 2u);

  // And nothing arrived before the first statement: the server counted exactly one.
  auto fresh = Connection::Open(s->app);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(sessionStatus(*fresh, "QUESTIONS"), 1);
}

// Accounts whose method sends the password in clear (PAM's dialog), uses the pre-4.1
// hash or any other method outside the allowed three are refused by the client itself.
TEST(MysqlConnection, RefusesAuthenticationOutsideTheAllowedMethods) {
  SCRATCH(s);
  Connection& admin = s->db.Admin();
  struct Case {
    const char* soname;  // server plugin to load first, or nullptr
    const char* plugin;
    std::string via;
  } cases[] = {
      {nullptr, "mysql_old_password", "mysql_old_password USING '7ab8d7321a9e2c0b'"},
      {"auth_ed25519", "ed25519", "ed25519 USING PASSWORD('oldsecret')"},
      {"auth_pam", "pam", "pam USING 'other'"},  // asks for the clear-text dialog
  };
  // Without this the server itself turns old-format accounts away before the client can.
  ASSERT_TRUE(admin.Execute("SET GLOBAL secure_auth = 0"));
  struct Restore {
    std::string user;
    ~Restore() {
      if (auto a = support::AdminConnection()) {
        (void)a->Execute("SET GLOBAL secure_auth = 1");
        (void)a->Execute("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
      }
    }
  } restore{s->db.Name() + "_auth"};
  for (const Case& c : cases) {
    if (c.soname != nullptr &&
        scalar(admin, std::string("SELECT COUNT(*) FROM information_schema.PLUGINS WHERE "
                                  "PLUGIN_NAME = '") +
                          c.plugin + "'") == "0") {
      ASSERT_TRUE(admin.Execute(std::string("INSTALL SONAME '") + c.soname + "'")) << c.soname;
    }
    ASSERT_TRUE(admin.Execute("DROP USER IF EXISTS '" + restore.user + "'@'127.0.0.1'"));
    auto created =
        admin.Execute("CREATE USER '" + restore.user + "'@'127.0.0.1' IDENTIFIED VIA " + c.via);
    ASSERT_TRUE(created) << created.error().message;

    Settings other = s->app;
    other.user = restore.user;
    other.password = "oldsecret";
    auto conn = Connection::Open(other);
    ASSERT_FALSE(conn) << c.plugin;
    // The client's own refusal (its text names the method list, not the method).
    EXPECT_NE(conn.error().message.find("restricted_auth"), std::string::npos)
        << conn.error().message;
    EXPECT_EQ(conn.error().message.find("oldsecret"), std::string::npos);
  }
}

TEST(MysqlConnection, ReportsTheClientsTextWithoutThePassword) {
  SCRATCH(s);
  Settings wrong = s->app;
  wrong.password = "not-the-password-4711";
  auto conn = Connection::Open(wrong);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().message.find("Access denied"), std::string::npos) << conn.error().message;
  EXPECT_EQ(conn.error().message.find("4711"), std::string::npos);

  Settings closed = s->app;
  closed.port = 1;  // nothing listens there
  auto refused = Connection::Open(closed);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("127.0.0.1"), std::string::npos)
      << refused.error().message;
}

// A server that accepts the connection but never greets (a stopped process) holds a
// caller only for the connect timeout; the list then goes on to the next server. Without
// a list nothing changes: no timeout, no statement after the login.
TEST(MysqlConnection, GoesToTheFirstServerOfTheListThatAnswers) {
  SCRATCH(s);
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{silent};
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const unsigned silentPort = ntohs(at.sin_port);

  Settings list = s->app;
  list.connectTimeout = 1;
  list.addresses = {{"127.0.0.1", 1}, {"127.0.0.1", silentPort}, {"127.0.0.1", 3306}};
  const auto started = std::chrono::steady_clock::now();
  auto conn = Connection::Open(list);
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Not a cluster node: ready after the check's one statement (this is the second).
  EXPECT_EQ(sessionStatus(*conn, "QUESTIONS"), 2);
  EXPECT_EQ(scalar(*conn, "SELECT DATABASE()"), s->db.Name());

  list.addresses = {{"127.0.0.1", 1}, {"127.0.0.1", silentPort}};
  auto none = Connection::Open(list);
  ASSERT_FALSE(none);
  const std::string& m = none.error().message;
  EXPECT_EQ(none.error().kind, platform::ErrorKind::kConnectionLost);
  EXPECT_NE(m.find("no server of 2 is ready: 127.0.0.1:1: "), std::string::npos) << m;
  EXPECT_NE(m.find("; 127.0.0.1:" + std::to_string(silentPort) + ": "), std::string::npos) << m;
}

// Arguments travel as bound strings: any bytes come back unchanged and never become
// part of the statement, and the server counts a prepare and an execute.
TEST(MysqlStatement, BindsEveryArgumentAsAString) {
  SCRATCH(s);
  auto conn = Connection::Open(s->app);
  ASSERT_TRUE(conn) << conn.error().message;
  const std::string table = s->db.Name();
  const std::string insert = "INSERT INTO " + table +
                             " (instructor_first, instructor_last, date, time, state, location,"
                             " participant_first, participant_last, company)"
                             " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
  struct Case {
    std::string value;
  } cases[] = {
      {""},
      {"plain"},
      {"it's \"quoted\"; DROP TABLE x; --"},
      {"back\\slash %_"},
      {std::string("nul\0byte", 8)},
      {"Grüße 🚀"},
      {std::string(60000, 'x')},  // near the TEXT column's limit
  };
  for (const Case& c : cases) {
    const long prepares = sessionStatus(*conn, "COM_STMT_PREPARE");
    const long executes = sessionStatus(*conn, "COM_STMT_EXECUTE");
    auto stmt = conn->Prepare(insert);
    ASSERT_TRUE(stmt) << stmt.error().message;
    const std::vector<std::string_view> args(9, c.value);
    ASSERT_TRUE(stmt->Execute(args)) << c.value.substr(0, 40);
    auto id = stmt->InsertId();
    ASSERT_TRUE(id);
    EXPECT_GT(*id, 0u);
    EXPECT_EQ(sessionStatus(*conn, "COM_STMT_PREPARE"), prepares + 1);
    EXPECT_EQ(sessionStatus(*conn, "COM_STMT_EXECUTE"), executes + 1);

    auto select = conn->Prepare("SELECT id, company, NULL FROM " + table + " WHERE id = ?");
    ASSERT_TRUE(select) << select.error().message;
    const std::string idText = std::to_string(*id);
    const std::string_view idArg[] = {idText};
    ASSERT_TRUE(select->Execute(idArg));
    auto rows = select->Fetch();
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->Columns(), 3u);
    auto next = rows->Next();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(rows->Text(0), idText);
    EXPECT_EQ(rows->Name(1), "company");
    EXPECT_FALSE(rows->IsNull(1));
    EXPECT_EQ(rows->Text(1), c.value);
    EXPECT_TRUE(rows->IsNull(2));
    next = rows->Next();
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
  }
  auto stmt = conn->Prepare(insert);
  ASSERT_TRUE(stmt);
  const std::string_view tooFew[] = {"a"};
  EXPECT_FALSE(stmt->Execute(tooFew));
}

TEST(MysqlConnection, TextQueriesReadRowsByPosition) {
  SCRATCH(s);
  auto conn = Connection::Open(s->app);
  ASSERT_TRUE(conn) << conn.error().message;
  const long prepares = sessionStatus(*conn, "COM_STMT_PREPARE");
  const long selects = sessionStatus(*conn, "COM_SELECT");
  auto rows = conn->Query("SELECT 1, NULL, '' UNION ALL SELECT 2, 'b', REPEAT('y', 300)");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->Columns(), 3u);
  ASSERT_TRUE(*rows->Next());
  EXPECT_EQ(rows->Text(0), "1");
  EXPECT_TRUE(rows->IsNull(1));
  EXPECT_FALSE(rows->IsNull(2));
  EXPECT_EQ(rows->Text(2), "");
  ASSERT_TRUE(*rows->Next());
  EXPECT_EQ(rows->Text(1), "b");
  EXPECT_EQ(rows->Text(2), std::string(300, 'y'));
  EXPECT_FALSE(*rows->Next());
  EXPECT_EQ(sessionStatus(*conn, "COM_SELECT"), selects + 2);  // the query and this counter
  EXPECT_EQ(sessionStatus(*conn, "COM_STMT_PREPARE"), prepares);

  auto bad = conn->Query("SELECT * FROM no_such_table");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("no_such_table"), std::string::npos);
  EXPECT_TRUE(conn->Usable()) << "a server error keeps the session";
}

// Callers decide on the kind (resend, settle, report), never on the message's text.
TEST(MysqlConnection, GivesFailuresAKindAndTheServersCode) {
  SCRATCH(s);
  auto conn = Connection::Open(s->app);
  ASSERT_TRUE(conn) << conn.error().message;
  auto missing = conn->Query("SELECT no_such_column FROM " + s->db.Name());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, platform::ErrorKind::kRefused);
  EXPECT_EQ(missing.error().code, 1054u);  // ER_BAD_FIELD_ERROR
  const auto wrapped = platform::Wrap("outer: %v", missing.error());
  EXPECT_EQ(wrapped.kind, platform::ErrorKind::kRefused);
  EXPECT_EQ(wrapped.code, 1054u);

  ASSERT_TRUE(s->db.Exec("KILL " + std::to_string(conn->ThreadId())));
  ASSERT_TRUE(waitSessionGone(s->db.Admin(), conn->ThreadId()));
  auto lost = conn->Query("SELECT 1");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, platform::ErrorKind::kConnectionLost) << lost.error().message;
}

TEST(MysqlTransaction, RollsBackUnlessCommitted) {
  SCRATCH(s);
  auto conn = Connection::Open(s->app);
  ASSERT_TRUE(conn) << conn.error().message;
  const std::string insert = "INSERT INTO " + s->db.Name() +
                             " (instructor_first, instructor_last, date, time, state, location,"
                             " participant_first, participant_last, company)"
                             " VALUES ('a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', ?)";
  for (const bool commit : {false, true}) {
    auto tx = platform::mysql::Transaction::Begin(*conn);
    ASSERT_TRUE(tx) << tx.error().message;
    auto stmt = conn->Prepare(insert);
    ASSERT_TRUE(stmt);
    const std::string_view company[] = {commit ? "kept" : "dropped"};
    ASSERT_TRUE(stmt->Execute(company));
    if (commit) {
      ASSERT_TRUE(tx->Commit());
    }
  }
  auto rows = s->db.Query("SELECT company FROM " + s->db.Name());
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0], "kept");
}

// A connection moved into the pool's lease or a container must not leave what it made
// pointing at the object it was moved from.
TEST(MysqlStatement, KeepsItsSessionWhenTheConnectionMovesOrGoes) {
  SCRATCH(s);
  auto opened = Connection::Open(s->app);
  ASSERT_TRUE(opened) << opened.error().message;
  std::optional<Connection> first(std::move(*opened));
  const std::string insert = "INSERT INTO " + s->db.Name() +
                             " (instructor_first, instructor_last, date, time, state, location,"
                             " participant_first, participant_last, company)"
                             " VALUES ('a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', ?)";
  auto tx = platform::mysql::Transaction::Begin(*first);
  ASSERT_TRUE(tx) << tx.error().message;
  auto stmt = first->Prepare(insert);
  ASSERT_TRUE(stmt) << stmt.error().message;
  auto rows = first->Query("SELECT 'still here'");
  ASSERT_TRUE(rows) << rows.error().message;

  Connection moved(std::move(*first));
  first.reset();
  EXPECT_EQ(first, std::nullopt);
  const std::string_view company[] = {"after the move"};
  ASSERT_TRUE(stmt->Execute(company)) << "the statement lost its session in the move";
  ASSERT_TRUE(tx->Commit()) << "the transaction lost its session in the move";
  ASSERT_TRUE(*rows->Next());
  EXPECT_EQ(rows->Text(0), "still here");
  EXPECT_TRUE(moved.Usable());

  // The connection gone first: the statement still runs on the session it shares.
  auto late = moved.Prepare("SELECT COUNT(*) FROM " + s->db.Name());
  ASSERT_TRUE(late) << late.error().message;
  { Connection gone(std::move(moved)); }
  ASSERT_TRUE(late->Execute({}));
  auto count = late->Fetch();
  ASSERT_TRUE(count) << count.error().message;
  ASSERT_TRUE(*count->Next());
  EXPECT_EQ(count->Text(0), "1");
}

TEST(MysqlPool, KeepsAtMostTwoIdleAndOpensWithoutLimit) {
  SCRATCH(s);
  auto pool = Pool::Make(s->app);
  std::vector<platform::mysql::Lease> leases;
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    ids.insert((*lease)->ThreadId());
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(ids.size(), 5u);
  leases.clear();
  EXPECT_EQ(pool->Idle(), 2u);

  // An idle connection is reused as it is.
  std::uint64_t first = 0;
  {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease);
    first = (*lease)->ThreadId();
    EXPECT_TRUE(ids.contains(first));
  }
  auto again = pool->Acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->ThreadId(), first);
}

TEST(MysqlPool, DiscardsAnIdleConnectionTheServerClosed) {
  SCRATCH(s);
  auto pool = Pool::Make(s->app);
  std::uint64_t killed = 0;
  {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    killed = (*lease)->ThreadId();
  }
  ASSERT_EQ(pool->Idle(), 1u);
  ASSERT_TRUE(s->db.Exec("KILL " + std::to_string(killed)));
  ASSERT_TRUE(waitSessionGone(s->db.Admin(), killed));

  auto lease = pool->Acquire();
  ASSERT_TRUE(lease) << lease.error().message;
  EXPECT_NE((*lease)->ThreadId(), killed);
  EXPECT_EQ(scalar(**lease, "SELECT 1"), "1");
}

// Bytes waiting on an idle connection mean it is out of step with the server: it is
// discarded rather than handed out.
TEST(MysqlPool, DiscardsAnIdleConnectionWithUnreadData) {
  SCRATCH(s);
  auto pool = Pool::Make(s->app);
  std::uint64_t stale = 0;
  {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    stale = (*lease)->ThreadId();
    // A query sent behind the layer's back, its answer never read.
    ASSERT_EQ(mysql_send_query((*lease)->Handle(), "SELECT 1", 8), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char b;
    while (recv((*lease)->Socket(), &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no answer arrived";
      std::this_thread::yield();
    }
  }
  ASSERT_EQ(pool->Idle(), 1u);
  auto lease = pool->Acquire();
  ASSERT_TRUE(lease) << lease.error().message;
  EXPECT_NE((*lease)->ThreadId(), stale);
  EXPECT_EQ(scalar(**lease, "SELECT 2"), "2");
}

TEST(MysqlPool, ServesManyThreadsAtOnce) {
  SCRATCH(s);
  auto pool = Pool::Make(s->app);
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto lease = pool->Acquire();
        if (!lease || scalar(**lease, "SELECT " + std::to_string(r)) != std::to_string(r)) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_LE(pool->Idle(), 2u);
}

}  // namespace
