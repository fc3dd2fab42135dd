// Calls into the script of a loaded page. Names and arguments are always passed
// as string literals, never spliced into script source as they are.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWebEnginePage>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace parla::ui {

// A double-quoted script string literal holding text (UTF-8). Besides JSON
// escaping, every non-ASCII character becomes \uXXXX (so U+2028 and U+2029
// cannot end a line) and "</" becomes "<\/". Invalid UTF-8 becomes U+FFFD.
std::string scriptStringLiteral(std::string_view utf8);
QString scriptStringLiteral(const QString& text);

// Script source that calls the global function `name` with the given string
// arguments and evaluates to {"status":0,"result":text} on success,
// {"status":1} when no such function exists and {"status":2} when it threw.
QString buildScriptCall(const QString& name, const QStringList& args);

// Texts recorded for failed calls.
inline constexpr const char* kScriptErrorPrefix = "JSCall Error:\n";
inline constexpr const char* kScriptErrorNoScript = "Cannot GetScript";
inline constexpr const char* kScriptErrorUnknownName = "Unknown name.";
inline constexpr const char* kScriptErrorException = "Exception occurred.";
inline constexpr const char* kScriptErrorNoText = "FormatMessage Netive Error";

struct ScriptResult {
    bool ok = false;
    QString value;  // the function's result as text (empty for undefined and null)
    QString error;  // the recorded error text when !ok
};

// Wraps one page for script calls and keeps the text of the last error. The
// error is neither shown nor logged. GUI thread only.
class CWebPage {
  public:
    using Done = std::function<void(const ScriptResult&)>;

    CWebPage() : state_(std::make_shared<State>()) {}
    explicit CWebPage(QWebEnginePage* page) : CWebPage() { state_->page = page; }

    // Outcomes of calls still running are dropped when the page is replaced
    // or goes away, and when the wrapper goes away.
    void setPage(QWebEnginePage* page) { state_->page = page; }
    QWebEnginePage* page() const { return state_->page; }

    // Starts the call; the outcome arrives later through done (when given),
    // in call order. Returns false when the call could not be started (no
    // page); then the error is recorded and done is not called.
    bool callJScript(const QString& name, const QStringList& args, Done done = {});

    // Records an error (used by the view when it has no document yet).
    void setLastError(const QString& error) { state_->lastError = error; }
    QString lastError() const { return state_->lastError; }

    // Turns the value that the call source evaluated to into a result.
    static ScriptResult interpret(const QVariant& value);

  private:
    struct State {
        QPointer<QWebEnginePage> page;
        QString lastError;
    };
    std::shared_ptr<State> state_;
};

}  // namespace parla::ui
