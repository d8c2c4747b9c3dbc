// The certificate a machine makes for itself: made anew only when the set in place cannot serve,
// a server certificate for the local addresses that no browser takes for a CA, signed by a CA
// that may sign for nothing else and whose key is written nowhere, and a key that opens only
// with the service's pass phrase and only its owner may read. Then the browsers' trust in that
// CA, and exactly that undone again.

#include "service/certificate.h"
#include "service/certificatetrust.h"

#include "base/constants.h"
#include "fixtures/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using testsupport::fileNames;
using testsupport::makeCertificate;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

struct Pair {
    QString cert;
    QString key;
};

std::unique_ptr<BIO, decltype(&BIO_free)> memoryOf(const QByteArray &bytes)
{
    return {BIO_new_mem_buf(bytes.constData(), int(bytes.size())), &BIO_free};
}

std::unique_ptr<X509, decltype(&X509_free)> certificateOf(const QString &path)
{
    const QByteArray text = readFile(path);
    return {PEM_read_bio_X509(memoryOf(text).get(), nullptr, nullptr, nullptr), &X509_free};
}

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyOf(const QString &path, const char *passphrase)
{
    const QByteArray text = readFile(path);
    return {PEM_read_bio_PrivateKey(memoryOf(text).get(), nullptr, nullptr, const_cast<char *>(passphrase)),
            &EVP_PKEY_free};
}

// Text of a GENERAL_NAME as "IP:<hex>" or "DNS:<name>", the way the tests compare them.
QString nameText(const GENERAL_NAME *entry)
{
    if (entry->type == GEN_DNS)
        return "DNS:" + QString::fromLatin1(reinterpret_cast<const char *>(ASN1_STRING_get0_data(entry->d.dNSName)));
    if (entry->type == GEN_IPADD)
        return "IP:" + QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(entry->d.iPAddress)),
                                  ASN1_STRING_length(entry->d.iPAddress))
                           .toHex();
    return QStringLiteral("other");
}

// The certificate's subject alternative names as "IP:..." and "DNS:..." texts.
QStringList alternativeNames(X509 *certificate)
{
    QStringList names;
    auto *entries = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; entries && i < sk_GENERAL_NAME_num(entries); ++i)
        names << nameText(sk_GENERAL_NAME_value(entries, i));
    GENERAL_NAMES_free(entries);
    return names;
}

class Certificate : public ::testing::Test
{
protected:
    CertificateFiles files() const { return certificateFilesIn(m_dir.path().toStdString()); }
    Pair pair() const { return {m_dir.filePath("server.crt"), m_dir.filePath("server.key")}; }
    QString authorityFile() const { return m_dir.filePath("mirvale-ca.crt"); }

    CertificateResult ensure(std::time_t now = std::time(nullptr)) const
    {
        return ensureCertificate(files(), kKeyPassphrase, now);
    }

    QTemporaryDir m_dir;
};
} // namespace

TEST_F(Certificate, MadeAnewOnlyWhenTheSetInPlaceCannotServe)
{
    QTemporaryDir other;
    ASSERT_EQ(ensureCertificate(certificateFilesIn(other.path().toStdString()), kKeyPassphrase).outcome,
              CertificateResult::Outcome::Created);
    const auto replaceWithOthers = [&other](const QString &path) {
        QFile::remove(path);
        return QFile::copy(other.filePath(QFileInfo(path).fileName()), path);
    };
    struct Row {
        const char *what;
        std::function<bool()> change; // from a usable set
        CertificateResult::Outcome outcome;
    };
    const Row rows[] = {
        {"a usable set stays", [] { return true; }, CertificateResult::Outcome::Present},
        {"the CA missing", [this] { return QFile::remove(authorityFile()); }, CertificateResult::Outcome::Created},
        {"the key missing", [this] { return QFile::remove(pair().key); }, CertificateResult::Outcome::Created},
        {"the certificate unreadable", [this] { return writeFile(pair().cert, "old certificate"); },
         CertificateResult::Outcome::Created},
        {"another set's key", [&] { return replaceWithOthers(pair().key); }, CertificateResult::Outcome::Created},
        {"another machine's CA", [&] { return replaceWithOthers(authorityFile()); },
         CertificateResult::Outcome::Created},
        // An earlier install's pair: self-signed (openssl's default makes it CA:TRUE), even when
        // its certificate also stands as the CA.
        {"an earlier install's self-signed pair",
         [this] {
             QString cert, key;
             return QFile::remove(pair().cert) && QFile::remove(pair().key)
                    && makeCertificate(m_dir.path(), kKeyPassphrase, &cert, &key) && QFile::remove(authorityFile())
                    && QFile::copy(cert, authorityFile());
         },
         CertificateResult::Outcome::Created},
        {"a set that ends within the renewal margin",
         [this] {
             for (const QString &path : {pair().cert, pair().key, authorityFile()})
                 QFile::remove(path);
             const std::time_t start = std::time(nullptr) - std::time_t(3650 - kRenewalDays + 1) * 24 * 60 * 60;
             return ensure(start).outcome == CertificateResult::Outcome::Created;
         },
         CertificateResult::Outcome::Created},
    };
    QTemporaryDir usable;
    ASSERT_EQ(ensureCertificate(certificateFilesIn(usable.path().toStdString()), kKeyPassphrase).outcome,
              CertificateResult::Outcome::Created);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        for (const QString &path : {pair().cert, pair().key, authorityFile()}) {
            QFile::remove(path);
            ASSERT_TRUE(QFile::copy(usable.filePath(QFileInfo(path).fileName()), path));
        }
        ASSERT_TRUE(row.change());
        const QByteArray before = readFile(pair().cert) + readFile(pair().key) + readFile(authorityFile());
        const QByteArray oldAuthority = QFile::exists(authorityFile()) ? readFile(authorityFile()) : QByteArray();
        const CertificateResult result = ensure();
        EXPECT_EQ(result.outcome, row.outcome) << result.error;
        const QByteArray after = readFile(pair().cert) + readFile(pair().key) + readFile(authorityFile());
        EXPECT_EQ(after == before, row.outcome == CertificateResult::Outcome::Present);
        if (row.outcome == CertificateResult::Outcome::Created) {
            EXPECT_EQ(QByteArray::fromStdString(result.previousAuthority).trimmed(), oldAuthority.trimmed())
                << "renewal must name the CA it replaced";
            EXPECT_EQ(ensure().outcome, CertificateResult::Outcome::Present) << "the new set is not usable";
        }
        EXPECT_EQ(fileNames(m_dir.path()), (QStringList{"mirvale-ca.crt", "server.crt", "server.key"}))
            << "a temporary file was left";
    }
}

TEST_F(Certificate, ServesTheLocalAddressesWithAKeyOnlyThePassPhraseOpens)
{
    ASSERT_EQ(ensure().outcome, CertificateResult::Outcome::Created);
    const auto certificate = certificateOf(pair().cert);
    ASSERT_TRUE(certificate);
    const auto authority = certificateOf(authorityFile());
    ASSERT_TRUE(authority);
    // What a browser checks: the chain to the CA as the only anchor, for a TLS server at 127.0.0.1.
    const std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> anchors(X509_STORE_new(), &X509_STORE_free);
    const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    ASSERT_EQ(X509_STORE_add_cert(anchors.get(), authority.get()), 1);
    ASSERT_EQ(X509_STORE_CTX_init(check.get(), anchors.get(), certificate.get(), nullptr), 1);
    X509_STORE_CTX_set_purpose(check.get(), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(check.get()), "127.0.0.1");
    EXPECT_EQ(X509_verify_cert(check.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(check.get()));

    // The CA signs end-entity certificates for the loopback names only, and only for TLS servers.
    EXPECT_EQ(X509_check_ca(authority.get()), 1);
    EXPECT_EQ(X509_get_pathlen(authority.get()), 0);
    EXPECT_EQ(X509_get_key_usage(authority.get()), uint32_t(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_EQ(X509_get_extended_key_usage(authority.get()), uint32_t(XKU_SSL_SERVER));
    int critical = 0;
    auto *constraints = static_cast<NAME_CONSTRAINTS *>(X509_get_ext_d2i(authority.get(), NID_name_constraints, &critical, nullptr));
    ASSERT_TRUE(constraints);
    EXPECT_EQ(critical, 1);
    QStringList permitted;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees); ++i)
        permitted << nameText(sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i)->base);
    EXPECT_EQ(permitted, (QStringList{"IP:7f000000ff000000", "IP:00000000000000000000000000000001ffffffffffffffffffffffffffffffff",
                                      "DNS:localhost"}));
    EXPECT_LE(sk_GENERAL_SUBTREE_num(constraints->excludedSubtrees), 0) << "nothing excluded: all is outside";
    NAME_CONSTRAINTS_free(constraints);
    // No CA key anywhere: the folder holds one private key, the server's.
    EXPECT_EQ(fileNames(m_dir.path()), (QStringList{"mirvale-ca.crt", "server.crt", "server.key"}));
    EXPECT_FALSE(readFile(authorityFile()).contains("PRIVATE KEY"));
    EXPECT_FALSE(readFile(pair().cert).contains("PRIVATE KEY"));

    EXPECT_EQ(alternativeNames(certificate.get()),
              (QStringList{"IP:7f000001", "IP:00000000000000000000000000000001", "DNS:localhost"}));
    EXPECT_EQ(X509_check_ca(certificate.get()), 0) << "a browser refuses a CA certificate as a server's own";
    EXPECT_TRUE(X509_get_extended_key_usage(certificate.get()) & XKU_SSL_SERVER);
    EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_sha256WithRSAEncryption);
    // About ten years from now.
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()), X509_get0_notAfter(certificate.get())), 1);
    EXPECT_EQ(days, 3650);

    const QByteArray keyText = readFile(pair().key);
    EXPECT_TRUE(keyText.startsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----")) << keyText.left(40).toStdString();
    EXPECT_FALSE(keyOf(pair().key, "wrong")) << "the key opens without the pass phrase";
    const auto key = keyOf(pair().key, kKeyPassphrase);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1) << "the key does not match the certificate";
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(authority.get()), key.get()), 1) << "the server key is the CA's";

    // Only the owner (the service's account) may read the key; the certificate is public.
    EXPECT_EQ(QFileInfo(pair().key).permissions() & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser);
    EXPECT_TRUE(QFileInfo(pair().cert).permissions() & QFileDevice::ReadOther);
}

TEST_F(Certificate, FolderThatCannotBeWrittenGivesAFailure)
{
    const QString folder = m_dir.filePath("missing/folder");
    const CertificateResult result = ensureCertificate(certificateFilesIn(folder.toStdString()), kKeyPassphrase);
    EXPECT_EQ(result.outcome, CertificateResult::Outcome::Failed);
    EXPECT_NE(result.error.find("cannot create"), std::string::npos) << result.error;
    EXPECT_FALSE(QFile::exists(folder));
}

// Trust through the policy files under a stand-in root, twice (idempotent), then untrust, twice.
TEST_F(Certificate, TrustInThePolicyFilesIsUndoneExactly)
{
    ASSERT_EQ(ensure().outcome, CertificateResult::Outcome::Created);
    const auto authority = certificateOf(authorityFile());
    unsigned char *der = nullptr;
    const int derLength = i2d_X509(authority.get(), &der);
    const QByteArray base64 = QByteArray(reinterpret_cast<const char *>(der), derLength).toBase64();
    OPENSSL_free(der);
    const auto json = [this](const char *text) {
        return QJsonDocument::fromJson(QByteArray(text).replace("CA", authorityFile().toUtf8()));
    };
    struct Row {
        const char *what;
        QByteArray before; // null: no policies.json
        const char *trusted; // what Firefox reads then; null: the file is left as it was
    };
    const Row rows[] = {
        {"no policies.json: made, and removed again", {}, R"({"policies":{"Certificates":{"Install":["CA"]}}})"},
        {"another policy kept", R"({"policies":{"DisableAppUpdate":true}})",
         R"({"policies":{"DisableAppUpdate":true,"Certificates":{"Install":["CA"]}}})"},
        {"other certificates kept", R"({"policies":{"Certificates":{"Install":["other.pem"]}}})",
         R"({"policies":{"Certificates":{"Install":["other.pem","CA"]}}})"},
        {"an administrator's empty file stays", R"({"policies":{}})", R"({"policies":{"Certificates":{"Install":["CA"]}}})"},
        {"a file that does not parse is left alone", "{\"policies\": {", nullptr},
        {"a policy of another type is left alone", R"({"policies":{"Certificates":{"Install":"one.pem"}}})", nullptr},
    };
    const auto entries = [](const QString &folder) {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        QTemporaryDir root;
        const QString firefox = root.filePath("etc/firefox/policies/policies.json");
        if (!row.before.isNull()) {
            QDir().mkpath(QFileInfo(firefox).path());
            ASSERT_TRUE(writeFile(firefox, row.before));
        }
        const std::string ca = authorityFile().toStdString();
        for (int pass = 0; pass < 2; ++pass) {
            const TrustResult result = trustAuthority(ca, root.path().toStdString());
            ASSERT_TRUE(result.ok) << result.error;
            EXPECT_EQ(result.warnings.empty(), row.trusted != nullptr);
            for (const char *chromium : {"etc/chromium/policies/managed/mirvale.json", "etc/opt/chrome/policies/managed/mirvale.json"})
                EXPECT_EQ(QJsonDocument::fromJson(readFile(root.filePath(chromium))),
                          QJsonDocument::fromJson(R"({"CACertificates":[")" + base64 + R"("]})"))
                    << chromium;
            if (row.trusted)
                EXPECT_EQ(QJsonDocument::fromJson(readFile(firefox)), json(row.trusted)) << readFile(firefox).toStdString();
            else
                EXPECT_EQ(readFile(firefox), row.before);
        }
        for (int pass = 0; pass < 2; ++pass)
            ASSERT_TRUE(untrustAuthority(ca, root.path().toStdString()).ok);
        if (row.before.isNull()) {
            EXPECT_EQ(entries(root.path()), QStringList()) << "the folders trust made stay";
        } else {
            EXPECT_EQ(entries(root.filePath("etc")), QStringList{"firefox"}) << "the folders trust made stay";
            if (row.trusted)
                EXPECT_EQ(QJsonDocument::fromJson(readFile(firefox)), QJsonDocument::fromJson(row.before));
            else
                EXPECT_EQ(readFile(firefox), row.before);
        }
        EXPECT_FALSE(QFile::exists(QString::fromStdString(trustRecordFile(ca))));
    }
}
