// The Windows executable under Wine (scripts/wine-tests.sh sets MIRVALE_EMULATOR and the rest;
// fixtures/emulator.h): what only Windows has. Players found through the registry, a Play that
// starts a stand-in player in the user's session and the next one that ends it, the certificate a
// machine makes for itself and the trust in its CA, and the installer. The protocol itself is the other suites' part.

#include "expected.h"
#include "fixtures/emulator.h"
#include "fixtures/files.h"
#include "network/eventwait.h"
#include "network/ports.h"
#include "network/wsclient.h"
#include "qtprinters.h"
#include "service/serviceprocess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>

using namespace testsupport;

namespace {

const QString kVlcKey = QStringLiteral("SOFTWARE\\VideoLAN\\VLC");
const QString kVlcKey32 = QStringLiteral("SOFTWARE\\WOW6432Node\\VideoLAN\\VLC");
const QString kPotKey = QStringLiteral("SOFTWARE\\DAUM\\PotPlayer64");
const QString kPotKey32 = QStringLiteral("SOFTWARE\\WOW6432Node\\DAUM\\PotPlayer");

// Where Windows keeps a LocalMachine Root certificate: a key named by its SHA-1 thumbprint.
bool inRootStore(const QString &authorityFile)
{
    const QByteArray thumbprint =
        QSslCertificate::fromPath(authorityFile).value(0).digest(QCryptographicHash::Sha1).toHex().toUpper();
    return !thumbprint.isEmpty()
           && runEmulated({"reg", "query", "HKLM\\SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\" + thumbprint}) == 0;
}

// Firefox's policy to import the Root store's CAs.
bool firefoxImportsRoots()
{
    QByteArray output;
    return runEmulated({"reg", "query", "HKLM\\SOFTWARE\\Policies\\Mozilla\\Firefox\\Certificates", "/v",
                        "ImportEnterpriseRoots"},
                       &output)
               == 0
           && output.contains("0x1");
}

// mirvale-certificate.exe untrust, as the uninstaller runs it.
int untrust(const QString &authorityFile)
{
    const QString tool = QFileInfo(ServiceProcess::executablePath()).absolutePath() + QStringLiteral("/mirvale-certificate.exe");
    return runEmulated({tool, "untrust", windowsPath(authorityFile)});
}

// The trust that the service beside the built executable (the other suites') gave its CA, taken
// back, so that a test sees only what its own service adds.
void untrustBuiltService()
{
    const QString authority = QFileInfo(ServiceProcess::executablePath()).absolutePath() + QStringLiteral("/mirvale-ca.crt");
    if (QFile::exists(authority))
        untrust(authority);
}

// The Linux process of a program that Wine runs, found by a text on its command line.
qint64 hostProcessWith(const QByteArray &text)
{
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 pid = name.toLongLong(&isPid);
        if (isPid && readFile(QStringLiteral("/proc/%1/cmdline").arg(name)).contains(text))
            return pid;
    }
    return 0;
}

class WindowsE2E : public ServiceSuite
{
protected:
    static void SetUpTestSuite()
    {
        if (underEmulator())
            startService();
    }

    void SetUp() override
    {
        if (!underEmulator())
            GTEST_SKIP() << "runs the Windows executable under Wine: scripts/wine-tests.sh";
        ServiceSuite::SetUp();
    }
};

// Through the emulated registry, as the players' installers leave their keys.
TEST_F(WindowsE2E, PlayersRegisteredInTheRegistryShowInGetinfo)
{
    const QString vlcFolder = windowsPath(players().vlcInstallDir());
    const QString potplayer = windowsPath(PlayerFixture::hostFile(players().potplayerProgram()));
    struct Value {
        QString key;
        QString name; // empty: the key alone
        QString text;
    };
    struct Row {
        const char *what;
        QList<Value> values;
        QByteArray applications;
    };
    const Row rows[] = {
        {"nothing registered", {}, ""},
        {"VLC, 64-bit key", {{kVlcKey, "InstallDir", vlcFolder}}, R"("vlc")"},
        {"VLC, 32-bit key only", {{kVlcKey32, "InstallDir", vlcFolder}}, R"("vlc")"},
        {"PotPlayer, 64-bit key", {{kPotKey, "ProgramPath", potplayer}}, R"("potplayer")"},
        {"PotPlayer, 32-bit key only", {{kPotKey32, "ProgramPath", potplayer}}, R"("potplayer")"},
        // A 64-bit key without its value wins over a complete 32-bit one: its default path.
        {"VLC, empty 64-bit key before the 32-bit one",
         {{kVlcKey, "", ""}, {kVlcKey32, "InstallDir", vlcFolder}}, ""},
        {"both, 64-bit keys", {{kVlcKey, "InstallDir", vlcFolder}, {kPotKey, "ProgramPath", potplayer}}, kBothPlayers},
    };
    WsClient client;
    ASSERT_OPEN(client, wsUrl(kPlainPort));
    int id = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        for (const QString &key : {kVlcKey, kVlcKey32, kPotKey, kPotKey32})
            ASSERT_TRUE(deleteRegistryKey(key)) << key.toStdString();
        for (const Value &value : row.values) {
            if (value.name.isEmpty())
                ASSERT_EQ(runEmulated({QStringLiteral("reg"), QStringLiteral("add"), "HKLM\\" + value.key, QStringLiteral("/f")}), 0);
            else
                ASSERT_TRUE(addRegistryString(value.key, value.name, value.text));
        }
        const QByteArray idText = QByteArray::number(++id);
        EXPECT_EQ(orNone(client.request(getinfoRequest(idText))), getinfoReply(row.applications, idText));
    }
    players().writeRegistry(Installed::Both);
}

// Service mode: the player starts through the session launcher with the user's token, its
// command line as the player gets it; the next Play on the port ends it, and only it.
TEST_F(WindowsE2E, PlayStartsTheStandInAndTheNextPlayEndsIt)
{
    players().setLinger(true);
    WsClient plain;
    ASSERT_OPEN(plain, wsUrl(kPlainPort));
    WsClient tls;
    ASSERT_OPEN(tls, wssUrl(kTlsPort));
    const auto play = [this](WsClient &client, const QByteArray &id, const QByteArray &application,
                             const QByteArray &arguments) {
        RecordWatcher records(players().recordDir());
        const QByteArray reply = orNone(client.request(
            R"({"action":"Play","application":")" + application + R"(","id":)" + id
                + R"(,"params":{"files":[{"url":"http://nas/)" + id + R"(.mkv"}])" + arguments + "}}",
            20000));
        EXPECT_EQ(reply, playReply(id, 0));
        return records.next(20000);
    };

    const std::optional<PlayerRecord> first = play(plain, "1", "vlc", R"(,"arguments":[{"fullscreen":true}])");
    ASSERT_TRUE(first) << "no stand-in recorded its start";
    const QStringList playlists = fileNames(players().playlistDir());
    ASSERT_EQ(playlists.size(), 1);
    EXPECT_EQ(readFile(players().playlistDir() + '/' + playlists.first()), QByteArray("http://nas/1.mkv\n"));
    const QString playlistUrl = "file:///C:/Users/Public/Mirvale/playlist/" + playlists.first();
    EXPECT_EQ(first->program, windowsPath(PlayerFixture::hostFile(players().vlcProgram())));
    // One space before every argument, no program name: the player's parser sees an empty one.
    EXPECT_EQ(first->fields.value(QStringLiteral("line")), " " + playlistUrl + " --video-on-top --fullscreen");
    EXPECT_EQ(first->arguments, (QStringList{playlistUrl, "--video-on-top", "--fullscreen"}));
    const qint64 firstHost = hostProcessWith(playlists.first().toUtf8());
    ASSERT_NE(firstHost, 0) << "the stand-in is not running";

    const std::optional<PlayerRecord> otherPort = play(tls, "2", "potplayer", "");
    ASSERT_TRUE(otherPort);
    EXPECT_EQ(otherPort->program, windowsPath(PlayerFixture::hostFile(players().potplayerProgram())));
    EXPECT_EQ(otherPort->arguments.size(), 1);
    EXPECT_NE(hostProcessWith(playlists.first().toUtf8()), 0) << "a Play on 8143 ended the player of 8142";

    const std::optional<PlayerRecord> second = play(plain, "3", "vlc", "");
    ASSERT_TRUE(second);
    EXPECT_TRUE(waitUntil([&] { return hostProcessWith(playlists.first().toUtf8()) == 0; }, 20000, 100))
        << "the first player still runs";
    EXPECT_NE(hostProcessWith(QFileInfo(otherPort->arguments.value(0)).fileName().toUtf8()), 0)
        << "a Play on 8142 ended the player of 8143";
    players().setLinger(false);
    service().endPlayers();
}

// Without server.crt and server.key beside it, the service makes them at its start and serves
// TLS with them; the key opens only with the pass phrase and is closed to other users. It trusts
// the CA, and mirvale-certificate.exe untrust (what the uninstaller runs) takes that away.
TEST(WindowsCertificateE2E, MissingCertificateIsMadeAndServed)
{
    if (!underEmulator())
        GTEST_SKIP() << "runs the Windows executable under Wine: scripts/wine-tests.sh";
    untrustBuiltService();
    ServiceProcess service;
    ServiceOptions options;
    options.withCertificates = false;
    ASSERT_TRUE(service.start(options)) << service.error().toStdString();
    EXPECT_TRUE(service.serves(kTlsPort, true));
    const QString key = service.binaryDir() + QStringLiteral("/server.key");
    const QByteArray keyText = readFile(key);
    EXPECT_TRUE(keyText.startsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    EXPECT_TRUE(QSslKey(keyText, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey).isNull());
    EXPECT_FALSE(QSslKey(keyText, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, kKeyPassphrase).isNull());
    // Wine maps the key's access list (SYSTEM and Administrators) onto the file's mode.
    EXPECT_FALSE(QFileInfo(key).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther));
    EXPECT_TRUE(QFile::exists(service.binaryDir() + QStringLiteral("/server.crt")));
    const QString authority = service.binaryDir() + QStringLiteral("/mirvale-ca.crt");
    EXPECT_TRUE(inRootStore(authority));
    EXPECT_TRUE(firefoxImportsRoots());
    service.dumpStderr(::testing::Test::HasFailure());
    service.expectCleanStop();

    EXPECT_EQ(untrust(authority), 0);
    EXPECT_FALSE(inRootStore(authority));
    EXPECT_FALSE(firefoxImportsRoots());
}

// What an administrator runs: mirvale-setup.exe /S, then the uninstaller /S.
class WindowsInstallerE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!underEmulator())
            GTEST_SKIP() << "runs the Windows installer under Wine: scripts/wine-tests.sh";
        m_setup = qEnvironmentVariable("MIRVALE_INSTALLER");
        if (m_setup.isEmpty())
            m_setup = QFileInfo(ServiceProcess::executablePath()).absolutePath() + QStringLiteral("/../mirvale-setup.exe");
        ASSERT_TRUE(QFile::exists(m_setup)) << m_setup.toStdString();
        ASSERT_NE(query({"sc", "query", "Mirvale"}).first, 0) << "a Mirvale service is installed already";
        untrustBuiltService();
    }

    // Exit code and output of an emulated program.
    static std::pair<int, QByteArray> query(const QStringList &arguments)
    {
        QByteArray output;
        const int code = runEmulated(arguments, &output);
        return {code, output};
    }

    static bool keyExists(const QString &key) { return query({"reg", "query", "HKLM\\" + key}).first == 0; }

    QString m_setup;
    QTemporaryDir m_work;
    const QString m_folder = emulatedDrive() + QStringLiteral("/Program Files/Mirvale");
    const QString m_serviceKey = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\Mirvale");
    const QString m_sourceKey = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Mirvale");
    const QString m_uninstallKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Mirvale");
};

TEST_F(WindowsInstallerE2E, SilentInstallServesAndSilentUninstallLeavesNothing)
{
    ASSERT_EQ(runEmulated({m_setup, "/S"}, nullptr, 120000), 0);
    for (const char *file : {"mirvale.exe", "qt.conf", "Qt5Core.dll", "libwebsockets.dll", "platforms/qwindows.dll", "uninstall.exe"})
        EXPECT_TRUE(QFile::exists(m_folder + '/' + QLatin1String(file))) << file;

    EXPECT_TRUE(waitUntil([] { return query({"sc", "query", "Mirvale"}).second.contains("RUNNING"); }, 60000, 500))
        << query({"sc", "query", "Mirvale"}).second.toStdString();
    EXPECT_TRUE(query({"reg", "query", "HKLM\\" + m_serviceKey, "/v", "Start"}).second.contains("0x2"))
        << "the service does not start with the system";
    EXPECT_TRUE(query({"reg", "query", "HKLM\\" + m_sourceKey, "/v", "EventMessageFile"})
                    .second.contains("C:\\Program Files\\Mirvale\\mirvale.exe"));
    EXPECT_TRUE(keyExists(m_uninstallKey));

    // The service answers, over TLS too, with the certificate it made for this machine.
    EXPECT_TRUE(ServiceProcess::serves(kPlainPort));
    EXPECT_TRUE(ServiceProcess::serves(kTlsPort, true));
    EXPECT_TRUE(QFile::exists(m_folder + QStringLiteral("/server.key")));
    const QString authority = m_folder + QStringLiteral("/mirvale-ca.crt");
    const QByteArray authorityText = readFile(authority);
    EXPECT_TRUE(inRootStore(authority));
    EXPECT_TRUE(firefoxImportsRoots());

    // The uninstaller copies itself away and returns at once; it is done when the folder is gone.
    ASSERT_EQ(runEmulated({"C:\\Program Files\\Mirvale\\uninstall.exe", "/S"}, nullptr, 120000), 0);
    EXPECT_TRUE(waitUntil([this] { return !QFileInfo::exists(m_folder); }, 120000, 500))
        << "left behind: " << QDir(m_folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(' ').toStdString();
    EXPECT_NE(query({"sc", "query", "Mirvale"}).first, 0) << "the service is still registered";
    for (const QString &key : {m_serviceKey, m_sourceKey, m_uninstallKey})
        EXPECT_FALSE(keyExists(key)) << key.toStdString();
    EXPECT_FALSE(QFileInfo::exists(emulatedPublicFolder() + QStringLiteral("/Mirvale")));
    const QString removed = m_work.filePath(QStringLiteral("mirvale-ca.crt"));
    ASSERT_TRUE(writeFile(removed, authorityText));
    EXPECT_FALSE(inRootStore(removed)) << "the uninstaller left the CA in the Root store";
    EXPECT_FALSE(firefoxImportsRoots());
    EXPECT_TRUE(waitUntil([] { return portIsFree(kPlainPort) && portIsFree(kTlsPort); }, 30000, 200));
}

} // namespace
