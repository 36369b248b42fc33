#pragma once

#include <QString>

// What the program remembers between runs that is no setting: for now the folder of the last
// export. Kept in a small file of its own beside the settings file, whose layout is fixed. A
// file that cannot be read, or holds anything else, counts as empty.
class AppState {
public:
    // Reads `path`; an empty path remembers for this run only.
    explicit AppState(const QString &path = QString());

    // "state.json" in the folder of `settings_file`; empty for an empty path.
    static QString file_beside(const QString &settings_file);

    const QString &path() const { return file; }
    QString last_export_folder() const { return export_folder; }
    // Remembers `folder` and writes the file at once, whole and atomically. False when it
    // could not be written (it is still remembered for this run).
    bool set_last_export_folder(const QString &folder);

private:
    QString file;
    QString export_folder;
};
