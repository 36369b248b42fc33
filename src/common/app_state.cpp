/*
 * Reads one remembered folder from a small JSON file at construction and rewrites that file when a
 * different folder is set. The value in memory changes before the write, so a failed write does
 * not undo it.
 */
#include "common/app_state.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

const QString kExportFolder = QStringLiteral("LastExportFolder");
constexpr qint64 kMaxFileSize = 64 * 1024; // a few paths; anything larger is no file of ours

} // namespace

AppState::AppState(const QString &path)
    : file(path) {
    if (file.isEmpty()) {
        return;
    }
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly) || in.size() > kMaxFileSize) {
        return;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(in.readAll());
    // Text that is no JSON gives a null document with an empty object, so it ends at the
    // isString() test just like a missing key.
    const QJsonValue folder = doc.object().value(kExportFolder);
    if (folder.isString()) {
        export_folder = folder.toString();
    }
}

QString AppState::file_beside(const QString &settings_file) {
    if (settings_file.isEmpty()) {
        return {};
    }
    return QFileInfo(settings_file).dir().filePath(QStringLiteral("state.json"));
}

bool AppState::set_last_export_folder(const QString &folder) {
    if (folder == export_folder) {
        return true;
    }
    export_folder = folder;
    if (file.isEmpty()) {
        return true;
    }
    QJsonObject root;
    root.insert(kExportFolder, export_folder);
    // The old file stays in place until commit() succeeds.
    QSaveFile out(file);
    const QByteArray bytes = QJsonDocument(root).toJson();
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
        qWarning("Cannot write %s: %s", qPrintable(file), qPrintable(out.errorString()));
        return false;
    }
    return true;
}
