// The stored form of a file: what any zlib inflater reads back, and stored bytes that lie.
#include "headfs/StoredForm.h"
#include "base/TarnError.h"

#include <QtEndian>
#include <gtest/gtest.h>
#include <zlib.h>

namespace {
// Deflates arbitrary bytes at level 9 without going through StoredForm. This lets the tests build
// streams whose length prefix disagrees with their content.
QByteArray deflated(const QByteArray& plain) {
    uLongf size = compressBound(uLong(plain.size()));
    QByteArray out(qsizetype(size), '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(plain.constData()), uLong(plain.size()), 9);
    out.truncate(qsizetype(size));
    return out;
}

// Prefixes the content with a claimed length as four little-endian bytes, the layout the stored
// form inflates to.
QByteArray lengthThen(quint32 length, const QByteArray& content) {
    QByteArray bytes(4, '\0');
    qToLittleEndian(length, bytes.data());
    return bytes + content;
}

// Plain zlib inflates the stored form to the length prefix followed by the text as Latin-1. Each é
// stays one byte, so text.size() equals the byte count.
TEST(StoredFormTest, AStandardInflaterReadsLengthAndContent) {
    const QString text = QStringLiteral("<settings>\u00e9t\u00e9 caf\u00e9</settings>");
    const QByteArray stored = StoredForm::compress(text);
    EXPECT_EQ(quint8(stored[0]), 0x78) << "a zlib stream";
    EXPECT_EQ(quint8(stored[1]), 0xDA) << "at the best compression level";
    QByteArray plain(1024, '\0');
    uLongf size = uLongf(plain.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &size,
                         reinterpret_cast<const Bytef*>(stored.constData()), uLong(stored.size())),
              Z_OK);
    plain.truncate(qsizetype(size));
    EXPECT_EQ(plain, lengthThen(quint32(text.size()), text.toLatin1())) << "8-bit text";
    EXPECT_EQ(StoredForm::decompress(stored), text);
    EXPECT_EQ(StoredForm::decompress(StoredForm::compress(QString())), QString());
}

TEST(StoredFormTest, BytesThatDoNotHoldAFileAreErrors) {
    const QByteArray good = StoredForm::compress(QStringLiteral("hello, head"));
    struct Case {
        const char* what;
        QByteArray stored;
        QString error;
    };
    for (const Case& c : {
             // Damaged streams fail with zlib's own messages. Streams that inflate fail the length
             // check instead: a claimed 500 against 9 bytes, 2 bytes with no room for a four-byte
             // length, and 20 MiB of content.
             Case{"not zlib", QByteArray("plain text"), "incorrect header check"},
             Case{"nothing", QByteArray(), "unexpected end of the stream"},
             Case{"cut short", good.left(good.size() - 6), "unexpected end of the stream"},
             Case{"length beyond the data", deflated(lengthThen(500, "only this")),
                  "stored length 500 is larger than the 9 bytes stored"},
             Case{"length missing", deflated("ab"), "stored length missing"},
             Case{"huge content", deflated(QByteArray(20 * 1024 * 1024, 'x')),
                  "content larger than 16777220 bytes"},
         }) {
        SCOPED_TRACE(c.what);
        try {
            StoredForm::decompress(c.stored);
            ADD_FAILURE() << "accepted";
        } catch (const TarnError& error) {
            EXPECT_EQ(error.message(), c.error);
        }
    }
    // A length shorter than the content marks the file's end, so length 3 over six bytes gives
    // abc.
    EXPECT_EQ(StoredForm::decompress(deflated(lengthThen(3, "abcdef"))), "abc")
        << "bytes past the stored length are not the file's";
}
} // namespace
