#include "ui/ScriptCall.h"

#include <QWebEnginePage>
#include <QWebEngineScript>

#include <nlohmann/json.hpp>

namespace parla::ui {

std::string scriptStringLiteral(std::string_view utf8) {
    // ensure_ascii writes every non-ASCII character as \uXXXX (surrogate pairs
    // above U+FFFF), which also covers the line separators U+2028 and U+2029.
    std::string out = nlohmann::json(std::string(utf8))
                          .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    // "</" could close a surrounding script element.
    for (std::size_t pos = 0; (pos = out.find("</", pos)) != std::string::npos; pos += 3) {
        out.replace(pos, 2, "<\\/");
    }
    return out;
}

QString scriptStringLiteral(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return QString::fromStdString(scriptStringLiteral(std::string_view(utf8.data(), utf8.size())));
}

QString buildScriptCall(const QString& name, const QStringList& args) {
    QString list;
    for (const QString& a : args) {
        if (!list.isEmpty()) {
            list += QLatin1Char(',');
        }
        list += scriptStringLiteral(a);
    }
    // The function is looked up by name as a property of the global object, so
    // a name can never be evaluated as an expression.
    return QStringLiteral(
               "(function(n,a){var f=window[n];"
               "if(typeof f!=='function')return {status:1};"
               "try{var r=f.apply(window,a);"
               "return {status:0,result:(r===undefined||r===null)?'':String(r)};}"
               "catch(e){return {status:2};}})(%1,[%2])")
        .arg(scriptStringLiteral(name), list);
}

ScriptResult CWebPage::interpret(const QVariant& value) {
    ScriptResult r;
    const QVariantMap m = value.toMap();
    const auto status = m.find(QStringLiteral("status"));
    if (status == m.end()) {
        r.error = QString::fromLatin1(kScriptErrorPrefix) + QString::fromLatin1(kScriptErrorNoText);
        return r;
    }
    switch (status->toInt()) {
        case 0:
            r.ok = true;
            r.value = m.value(QStringLiteral("result")).toString();
            break;
        case 1:
            r.error = QString::fromLatin1(kScriptErrorPrefix) +
                      QString::fromLatin1(kScriptErrorUnknownName);
            break;
        default:
            r.error = QString::fromLatin1(kScriptErrorPrefix) +
                      QString::fromLatin1(kScriptErrorException);
            break;
    }
    return r;
}

bool CWebPage::callJScript(const QString& name, const QStringList& args, Done done) {
    QWebEnginePage* page = state_->page;
    if (!page) {
        state_->lastError = QString::fromLatin1(kScriptErrorNoScript);
        return false;
    }
    // Qt answers calls still running with an empty value when the page goes
    // away; such answers, and those for a replaced page, are dropped.
    page->runJavaScript(buildScriptCall(name, args), QWebEngineScript::MainWorld,
                        [weak = std::weak_ptr<State>(state_), page = QPointer<QWebEnginePage>(page),
                         done = std::move(done)](const QVariant& v) {
                            const auto state = weak.lock();
                            if (!state || !page || state->page != page) {
                                return;
                            }
                            ScriptResult r = interpret(v);
                            if (!r.ok) {
                                state->lastError = r.error;
                            }
                            if (done) {
                                done(r);
                            }
                        });
    return true;
}

}  // namespace parla::ui
