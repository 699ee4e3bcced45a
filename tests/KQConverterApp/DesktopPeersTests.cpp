// What the desktop does for the model: only https addresses reach the browser,
// and keeping awake without a login manager fails soft.
#include "DesktopPeers.hpp"
#include "ShellFixture.hpp"

#include <QDesktopServices>
#include <QUrl>

using namespace kq;
using namespace kq::test;

namespace {

// Stands in for the browser.
class Browser : public QObject {
    Q_OBJECT

public:
    // Every address that reached a handler, in order of arrival.
    QList<QUrl> opened;

public slots:
    // Qt calls this by the name given to setUrlHandler(), so it has to stay a slot taking a QUrl;
    // the compiler would not notice a rename.
    void open(const QUrl& url) { opened << url; }
};

using DesktopPeersTest = ShellTest;

TEST_F(DesktopPeersTest, OpensHttpsAddressesOnly) {
    auto model = makeModel();
    DesktopPeers desktop;
    Browser browser;
    const QStringList schemes{"https", "http", "file", "ftp", "mailto"};
    // The refused schemes get a handler too, so an address that slips through is counted here
    // instead of starting a real program.
    for (const QString& scheme : schemes) QDesktopServices::setUrlHandler(scheme, &browser, "open");
    for (const char* url : {"http://raw.tavolab.com/download", "file:///etc/passwd", "ftp://raw.tavolab.com/x",
                            "mailto:someone@example.com", "https:///no-host", "not a url at all",
                            "https://raw.tavolab.com/download"})
        desktop.openURL(url);
    // Qt holds on to the handler object, so it is taken out again before the local browser goes
    // away.
    for (const QString& scheme : schemes) QDesktopServices::unsetUrlHandler(scheme);
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened[0], QUrl("https://raw.tavolab.com/download"));
}

TEST_F(DesktopPeersTest, KeepingAwakeFailsSoft) {
    auto model = makeModel();
    DesktopPeers desktop;
    // Each state is asked for twice, so repeated requests are covered too; the test passes if none
    // of the calls crashes or throws.
    desktop.keepAwake(true);
    desktop.keepAwake(true);
    desktop.keepAwake(false);
    desktop.keepAwake(false);
}

} // namespace

#include "DesktopPeersTests.moc"
