// The model needs an event loop on the main thread for its whole life, and the
// views an application object; no display is needed.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Qt's own switches (scale, style, theme) take their defaults, whatever the shell holds.
        std::vector<std::string> switches;
        for (char** entry = environ; *entry; ++entry)
            if (std::string_view name(*entry); name.starts_with("QT_"))
                switches.emplace_back(name.substr(0, name.find('=')));
        for (const std::string& name : switches) unsetenv(name.c_str());
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "KQConverterAppTests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace
