// Typing into a field in a test as a user would: keys for ASCII, and for other characters the
// input method's commit (which is how Chinese text reaches a field).
#pragma once

#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QTest>

namespace tw::app::testing {

inline void typeInto(QLineEdit* edit, const QString& text) {
    QString ascii;
    auto flush = [&] {
        QTest::keyClicks(edit, ascii);
        ascii.clear();
    };
    for (const QChar c : text) {
        if (c.unicode() < 0x80) {
            ascii += c;
            continue;
        }
        flush();
        QInputMethodEvent commit;
        commit.setCommitString(QString(c));
        QApplication::sendEvent(edit, &commit);
    }
    flush();
}

}  // namespace tw::app::testing
