// The update check against the maker's site (a local HTTPS server here), its
// stored state and alerts, and the what's-new note after an update.
#include "ModelFixture.hpp"

#include "loc/AppInfo.hpp"

#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>

using namespace kq;
using namespace kq::test;

namespace {

using UpdateTest = ModelTest;

TEST(UpdateVersions, DottedNumbersCompareByPosition) {
    // Parts compare as numbers, so 1.10 beats 1.9, which a text comparison would get wrong.
    // Missing parts count as zero: neither of 1.2 and 1.2.0 is newer. An empty part is skipped, so
    // "1..3" is 1.3 and beats 1.2, while 1.0.3 would lose. "2b" doesn't count as 2, or 1.2b would
    // beat 1.1.
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    } cases[] = {{"1.10", "1.9", true}, {"1.9", "1.10", false}, {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false},
                 {"1.2b", "1.1", false}, {"2", "", true},        {"1..3", "1.2", true},  {"1.1.1", "0", true},
                 {"0.1.0", "0.1", false}};
    for (const Case& c : cases) EXPECT_EQ(AppModel::isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(UpdateManifest, NotesFollowTheLanguageAndBadMembersRefuseTheWhole) {
    using Info = AppModel::UpdateInfo;
    // Only the version is required. Notes in the asked language win over the plain "notes", which
    // serve when that language is missing, and unknown members such as "x" are ignored. An
    // optional member may be absent, but one that is null or of the wrong type refuses the whole
    // manifest, even when its version is good.
    struct Case {
        const char* body;
        std::optional<Info> expected;
    } cases[] = {
        {R"({"version":"2.0","url":"https://x/d","notes":"n","notes_i18n":{"en":"english","pt":"pt"},"x":1})",
         Info{"2.0", "https://x/d", "english"}},
        {R"({"version":"2.0","notes":"n","notes_i18n":{"de":"deutsch"}})", Info{"2.0", std::nullopt, "n"}},
        {R"({"version":"2.0"})", Info{"2.0", std::nullopt, std::nullopt}},
        {R"({"url":"https://x/d"})", std::nullopt},
        {R"({"version":2})", std::nullopt},
        {R"({"version":"2.0","url":null})", std::nullopt},
        {R"({"version":"2.0","notes_i18n":{"en":5}})", std::nullopt},
        {R"(["2.0"])", std::nullopt},
        {"<html>", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(AppModel::decodeManifest(c.body, "en"), c.expected) << c.body;
}

TEST_F(UpdateTest, ResultsAreStoredOfferedAndOpenedOnlyOnTheSite) {
    auto model = makeModel();
    const std::string site = AppModel::updateSite();
    // An empty result is a failed check. The flag tells whether the user asked: a failed automatic
    // check stays silent, a failed manual one raises an alert.
    model->showUpdateResult(std::nullopt, false);
    EXPECT_TRUE(peers->alerts.empty());
    model->showUpdateResult(std::nullopt, true);
    EXPECT_EQ(peers->alerts.back().first, "Couldn't check for updates. Try again later.");

    // The peer now answers yes to the offer, which brings the second alert and opens the page. The
    // failed check above left alert 0, so the offer is alert 1 and the instructions are alert 2.
    peers->answer = true;
    model->showUpdateResult(AppModel::UpdateInfo{"999.1", site + "/get/999.1", "Faster."}, false);
    EXPECT_EQ(model->updateAvailable(), "999.1");
    EXPECT_EQ(Defaults::standard().text("kq.latestVersion"), "999.1");
    ASSERT_EQ(peers->alerts.size(), 3u);  // the offer, then how to install
    EXPECT_EQ(peers->alerts[1].first, "Tavo RAW 999.1 is available");
    EXPECT_EQ(peers->alerts[1].second, L("upd.availableInfo", {AppInfo::version()}) + "\n\nFaster.");
    EXPECT_EQ(peers->alerts[2].first, L("upd.howTitle"));
    EXPECT_EQ(peers->opened, (std::vector<std::string>{site + "/get/999.1"}));

    // Without a URL the stored one stays; one off the site is never opened.
    model->showUpdateResult(AppModel::UpdateInfo{"999.2", std::nullopt, ""}, false);
    EXPECT_EQ(peers->alerts.back().first, L("upd.howTitle"));
    EXPECT_EQ(peers->opened.back(), site + "/get/999.1");
    // Alert 3 is the offer of 999.2. Its notes are empty, so the text ends without the blank line
    // that sets notes apart.
    EXPECT_EQ(peers->alerts[3].second, L("upd.availableInfo", {AppInfo::version()}));
    for (const char* foreign : {"https://elsewhere.example/x", "http://raw.tavolab.com/x", "not a url"}) {
        // Written straight into the store, because the URL has to be checked when it is read, not
        // just when it is saved. Another host, a plain http address and text that is no URL each
        // give way to the site's own download page.
        Defaults::standard().setText("kq.latestURL", foreign);
        EXPECT_EQ(model->updateURL(), site + "/api/download") << foreign;
    }

    peers->answer = false;
    // The site offers the version that is running, which is not newer, so the stored offer is
    // withdrawn. As the user asked, an alert says so.
    model->showUpdateResult(AppModel::UpdateInfo{AppInfo::version(), std::nullopt, std::nullopt}, true);
    EXPECT_FALSE(model->updateAvailable());
    EXPECT_EQ(peers->alerts.back().first, L("upd.upToDate", {AppInfo::version()}));

    Defaults::standard().setText("kq.latestVersion", "999.3");
    // A new model picks up the stored version if it is newer than the running one. After an update
    // the two are equal, and nothing may be offered any more.
    EXPECT_EQ(makeModel()->updateAvailable(), "999.3");
    Defaults::standard().setText("kq.latestVersion", AppInfo::version());
    EXPECT_FALSE(makeModel()->updateAvailable());
}

TEST(UpdateWhatsNew, NotesOfTheVersionAndOfTheSkippedRelease) {
    const std::string n112 = L("new.1.1.2"), n111 = L("new.1.1.1");
    // The notes of the running version come first, without a title; those of 1.1.1 follow under
    // their own. They are added only when the last run was older than 1.1.1, so coming from 1.1.1
    // itself gives the 1.1.2 notes alone.
    const std::string both = n112 + "\n\n" + L("new.title", {"1.1.1"}) + "\n" + n111;
    EXPECT_EQ(AppModel::whatsNew("1.1.2", "1.0.9"), both);
    EXPECT_EQ(AppModel::whatsNew("1.1.2", "0"), both);
    EXPECT_EQ(AppModel::whatsNew("1.1.2", "1.1.1"), n112);
    EXPECT_EQ(AppModel::whatsNew("1.1.1", "1.0"), n111);
    EXPECT_EQ(AppModel::whatsNew("7.7.7", "1.0"), std::nullopt);
}

TEST_F(UpdateTest, EveryLaunchRecordsItsVersionAndFreshInstallationsShowNothing) {
    auto& defaults = Defaults::standard();
    defaults.remove("kq.lastUpdateCheck");
    auto fresh = makeModel();
    EXPECT_EQ(defaults.text("kq.lastRunVersion"), AppInfo::version());
    defaults.setNumber("kq.lastUpdateCheck",  // keeps the queued automatic check off the network
                       std::chrono::duration<double>(clock.now().time_since_epoch()).count());
    // An older version in the store makes the next model look like the first launch after an
    // update, unlike the first model above.
    defaults.setText("kq.lastRunVersion", "0.0.1");
    auto upgraded = makeModel();  // this version has no notes: nothing shown, still recorded
    settle();
    EXPECT_EQ(defaults.text("kq.lastRunVersion"), AppInfo::version());
    EXPECT_TRUE(peers->alerts.empty());
}

// A one-shot HTTPS server on 127.0.0.1 with a certificate made for it.
class LocalSite {
public:
    // Creates a certificate, gives it to the server, makes the client side trust it, starts
    // listening and then points the update check here. The certificate must be trusted before the
    // model sends a request, and the address can be set only once the port is known.
    LocalSite(const TempDir& dir, int status, std::string body) : status_(status), body_(std::move(body)) {
        // subjectAltName carries the IP address because the client compares the certificate with
        // the host in the URL. -nodes leaves the key unencrypted, so QSslKey can read it without a
        // passphrase.
        const auto made = runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                      "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                      (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
        if (!made || made->status != 0) throw std::runtime_error("openssl failed");
        const QSslCertificate cert(QByteArray::fromStdString(readFile(dir / "cert.pem")));
        const QSslKey key(QByteArray::fromStdString(readFile(dir / "key.pem")), QSsl::Rsa);
        QSslConfiguration server = QSslConfiguration::defaultConfiguration();
        server.setLocalCertificate(cert);
        server.setPrivateKey(key);
        server_.setSslConfiguration(server);
        // The certificate is its own issuer, so it is added as a CA. The default configuration
        // holds for the whole process, which is how requests made inside the model come to accept
        // it.
        QSslConfiguration client = QSslConfiguration::defaultConfiguration();
        client.addCaCertificate(cert);
        QSslConfiguration::setDefaultConfiguration(client);
        // Port 0 lets the system pick a free port, which serverPort() reports below.
        if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("listen failed");
        QObject::connect(&server_, &QSslServer::pendingConnectionAvailable, [this] {
            QTcpSocket* socket = server_.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                request_ += socket->readAll().toStdString();
                // A request can arrive in several pieces, so they are collected until the blank
                // line that ends the headers. A GET has no body to wait for.
                if (request_.find("\r\n\r\n") == std::string::npos) return;
                const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json" +
                                          "\r\nContent-Length: " + std::to_string(body_.size()) +
                                          "\r\nConnection: close\r\n\r\n" + body_;
                socket->write(reply.data(), qint64(reply.size()));
                // Closes only after the reply has been written out; abort() would drop what is
                // still buffered.
                socket->disconnectFromHost();
            });
        });
        AppModel::setUpdateSiteForTesting("https://127.0.0.1:" + std::to_string(server_.serverPort()));
    }
    // Takes the override back, since nothing listens on that port once server_ is gone.
    ~LocalSite() { AppModel::setUpdateSiteForTesting({}); }
    const std::string& request() const { return request_; }

private:
    int status_;
    std::string body_;
    std::string request_;
    // Declared last and so destroyed first: the handlers on its connections use the members above,
    // which must still exist while it shuts down.
    QSslServer server_;
};

TEST_F(UpdateTest, ChecksAskTheSiteAtMostDailyUnlessTheUserAsks) {
    ASSERT_TRUE(QSslSocket::supportsSsl());
    LocalSite site(dir, 200, R"({"version":"999.0","notes":"n","notes_i18n":{"en":"All new."}})");
    auto model = makeModel();
    auto& defaults = Defaults::standard();
    const double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
    // Set before settle() lets queued work run, so a check queued at start-up finds the same
    // recent time. A day is 86400 seconds: 86399 is too early, and exactly 86400 is due.
    defaults.setNumber("kq.lastUpdateCheck", now - 86399);  // less than a day ago
    model->checkForUpdates(false);
    EXPECT_TRUE(model->findChildren<QNetworkReply*>().empty());
    settle();
    EXPECT_TRUE(site.request().empty());
    // A skipped check must not move the time; otherwise frequent launches would keep pushing the
    // next check away.
    EXPECT_EQ(*defaults.number("kq.lastUpdateCheck"), now - 86399);

    defaults.setNumber("kq.lastUpdateCheck", now - 86400);  // a day ago
    model->checkForUpdates(false);
    ASSERT_TRUE(waitUntil([&] { return model->updateAvailable().has_value(); }));
    EXPECT_EQ(site.request().rfind("GET /version.json HTTP/1.1\r\n", 0), 0u) << site.request();
    // A check that did run records the present time, which starts the next day's wait.
    EXPECT_EQ(*defaults.number("kq.lastUpdateCheck"), now);
    EXPECT_EQ(model->updateAvailable(), "999.0");
    ASSERT_EQ(peers->alerts.size(), 1u);
    EXPECT_EQ(peers->alerts[0].second, L("upd.availableInfo", {AppInfo::version()}) + "\n\nAll new.");
}

TEST_F(UpdateTest, AFailedManualCheckSaysSoAndChangesNothing) {
    ASSERT_TRUE(QSslSocket::supportsSsl());
    // The body is a valid manifest with a newer version, so a check that ignored the status 404
    // would offer 999.0.
    LocalSite site(dir, 404, R"({"version":"999.0"})");
    auto model = makeModel();
    // A value of its own shows whether the failed check overwrites or clears the version already
    // known.
    model->updateAvailable.set("998.0");
    model->checkForUpdates(true);
    ASSERT_TRUE(waitUntil([&] { return !peers->alerts.empty(); }));
    EXPECT_EQ(peers->alerts[0].first, L("upd.failed"));
    // A failed connection or TLS handshake could raise the same alert. The recorded request shows
    // that the server was reached and that its 404 caused the failure.
    EXPECT_EQ(site.request().rfind("GET /version.json HTTP/1.1\r\n", 0), 0u);  // answered with 404
    EXPECT_EQ(model->updateAvailable(), "998.0");
}

} // namespace
