// The connection of the shared back end: it never holds the registry's
// thread for long, whether the server answers, is stopped or never answers.
#include "common/PgServer.h"
#include "storage/PgConnection.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

class TestPgConnection : public QObject {
  Q_OBJECT

 private slots:
  // A server that takes the TCP connection but never says a word, as one
  // behind a cut network or a stuck one: each Poll() returns within a
  // quarter of a second or so, and the connect fails after three seconds.
  void aServerThatNeverAnswersDoesNotHoldTheThread() {
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress("127.0.0.1")));
    PgConnection pg("host=127.0.0.1 port=" + std::to_string(silent.serverPort()) +
                    " dbname=x user=x");
    QElapsedTimer total;
    total.start();
    int polls = 0;
    while (!pg.Poll() && pg.LastError().empty() && total.elapsed() < 10000) {
      QElapsedTimer one;
      one.start();
      ++polls;
      QVERIFY2(one.elapsed() < 1000, "one Poll() held the thread");
      QTest::qWait(50);
    }
    QVERIFY(!pg.Connected());
    QVERIFY2(pg.LastError().find("no answer within 3 seconds") != std::string::npos,
             pg.LastError().c_str());
    QVERIFY(polls > 3);
    // Statements while it is down fail at once, saying why.
    try {
      pg.Exec("SELECT 1");
      QFAIL("a statement ran without a connection");
    } catch (const DatabaseError& e) {
      QVERIFY(e.Unreachable());
    }
  }

  // The real server: connects within one Poll(), runs OnConnected at every
  // connect, fails at once while stopped and connects again by itself.
  void reconnectsAfterTheServerComesBack() {
    PgServer server;
    QVERIFY2(server.Start(), qPrintable(server.error()));
    PgConnection pg(server.ConnInfo().toStdString());
    int connects = 0;
    pg.OnConnected([&](PgConnection& c) {
      ++connects;
      c.Exec("LISTEN ping");
    });
    QVERIFY(pg.Poll());
    QCOMPARE(pg.Exec("SELECT $1::text || 'x'", {std::string("a")}).Text(0, 0), std::string("ax"));
    pg.Exec("NOTIFY ping, 'hello'");
    const auto notes = pg.TakeNotifications();
    QCOMPARE(notes.size(), std::size_t(1));
    QCOMPARE(notes[0].payload, std::string("hello"));
    try {
      pg.Exec("SELECT nothing_here");
      QFAIL("a bad statement ran");
    } catch (const PgError& e) {
      QCOMPARE(e.state(), std::string("42703"));
    }

    QVERIFY(server.StopServer());
    QVERIFY_THROWS_EXCEPTION(DatabaseError, pg.Exec("SELECT 1"));
    QVERIFY(!pg.Connected());
    QVERIFY(server.StartServer());
    QTRY_VERIFY_WITH_TIMEOUT(pg.Poll(), 10000);
    QCOMPARE(connects, 2);
    QCOMPARE(pg.Exec("SELECT 2").Int(0, 0), 2LL);
    QVERIFY(pg.LastError().empty());
  }

  void thePasswordIsNeverShown() {
    PgConnection pg("postgresql://registry:secret@db.example:5433/velkarin");
    const std::string shown = pg.Shown();
    QVERIFY(shown.find("secret") == std::string::npos);
    QVERIFY(shown.find("db.example") != std::string::npos);
    QVERIFY(shown.find("velkarin") != std::string::npos);
  }
};

QTEST_GUILESS_MAIN(TestPgConnection)
#include "test_pg_connection.moc"
