#pragma once
// The window's views under test: a fresh model with recording peers and no
// stored watch entries, and a lookup of named child widgets.
#include "ModelFixture.hpp"

#include <QWidget>

namespace kq::test {

class ShellTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        for (const char* key : {"kq.watch.folders", "kq.watch.processed", "kq.watch.autoStart"})
            Defaults::standard().remove(key);
    }
};

// The named descendant; the test fails when there is none.
template <typename T = QWidget>
T* child(const QObject& parent, const char* name) {
    T* found = parent.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

} // namespace kq::test
