// The certificate a machine makes for itself when none was installed: made only when a file is
// missing, a server certificate for the local addresses that no browser takes for a CA, and a
// key that opens only with the service's pass phrase and only its owner may read.

#include "service/certificate.h"

#include "base/constants.h"
#include "fixtures/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

// The certificate's subject alternative names as "IP:..." and "DNS:..." texts.
QStringList alternativeNames(X509 *certificate)
{
    QStringList names;
    auto *entries = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; entries && i < sk_GENERAL_NAME_num(entries); ++i) {
        const GENERAL_NAME *entry = sk_GENERAL_NAME_value(entries, i);
        if (entry->type == GEN_DNS)
            names << "DNS:" + QString::fromLatin1(reinterpret_cast<const char *>(ASN1_STRING_get0_data(entry->d.dNSName)));
        if (entry->type == GEN_IPADD)
            names << "IP:" + QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(entry->d.iPAddress)),
                                        ASN1_STRING_length(entry->d.iPAddress))
                                 .toHex();
    }
    GENERAL_NAMES_free(entries);
    return names;
}

class Certificate : public ::testing::Test
{
protected:
    Pair pair() const { return {m_dir.filePath("server.crt"), m_dir.filePath("server.key")}; }

    CertificateResult ensure() const
    {
        return ensureCertificate(pair().cert.toStdString(), pair().key.toStdString(), kKeyPassphrase);
    }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(Certificate, MadeOnlyWhenAFileIsMissing)
{
    struct Row {
        const char *what;
        bool cert;
        bool key;
        CertificateResult::Outcome outcome;
    };
    const Row rows[] = {
        {"neither", false, false, CertificateResult::Outcome::Created},
        {"only the certificate", true, false, CertificateResult::Outcome::Created},
        {"only the key", false, true, CertificateResult::Outcome::Created},
        {"both: an installed pair stays", true, true, CertificateResult::Outcome::Present},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        QFile::remove(pair().cert);
        QFile::remove(pair().key);
        if (row.cert) {
            ASSERT_TRUE(writeFile(pair().cert, "old certificate"));
        }
        if (row.key) {
            ASSERT_TRUE(writeFile(pair().key, "old key"));
        }
        const CertificateResult result = ensure();
        EXPECT_EQ(result.outcome, row.outcome) << result.error;
        if (row.outcome == CertificateResult::Outcome::Present) {
            EXPECT_EQ(readFile(pair().cert), QByteArray("old certificate"));
            EXPECT_EQ(readFile(pair().key), QByteArray("old key"));
        } else {
            EXPECT_TRUE(certificateOf(pair().cert)) << "both files are replaced";
            EXPECT_TRUE(keyOf(pair().key, kKeyPassphrase));
        }
        EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2) << "a temporary file was left";
    }
}

TEST_F(Certificate, ServesTheLocalAddressesWithAKeyOnlyThePassPhraseOpens)
{
    ASSERT_EQ(ensure().outcome, CertificateResult::Outcome::Created);
    const auto certificate = certificateOf(pair().cert);
    ASSERT_TRUE(certificate);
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

    // Only the owner (the service's account) may read the key; the certificate is public.
    EXPECT_EQ(QFileInfo(pair().key).permissions() & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser);
    EXPECT_TRUE(QFileInfo(pair().cert).permissions() & QFileDevice::ReadOther);
}

TEST_F(Certificate, FolderThatCannotBeWrittenGivesAFailure)
{
    const QString folder = m_dir.filePath("missing/folder");
    const CertificateResult result =
        ensureCertificate((folder + "/server.crt").toStdString(), (folder + "/server.key").toStdString(), kKeyPassphrase);
    EXPECT_EQ(result.outcome, CertificateResult::Outcome::Failed);
    EXPECT_NE(result.error.find("cannot create"), std::string::npos) << result.error;
    EXPECT_FALSE(QFile::exists(folder));
}
