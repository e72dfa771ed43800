#include "contacts/invitation_files.hpp"

#include <QFileDialog>
#include <QStringList>

#include "contacts/desktop.hpp"

namespace invitation_files {

hl::Result<std::optional<std::filesystem::path>> choose(QWidget* owner, bool save) {
  QFileDialog dialog(owner, QString::fromUtf8(save ? SAVE_TITLE : OPEN_TITLE));
  // Qt's own dialog: the same on every desktop, and one a test can drive.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setNameFilters({QStringLiteral("Hearthline invitation (*.hearthline *.txt)"), QStringLiteral("All files (*)")});
  dialog.setDefaultSuffix(QStringLiteral("hearthline"));
  if (save) {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.selectFile(QString::fromUtf8(SAVE_NAME));
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
  }
  if (dialog.exec() != QDialog::Accepted) return std::optional<std::filesystem::path>();
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::optional<std::filesystem::path>();
  const QString& file = files.first();
  if (file.isEmpty() || static_cast<std::size_t>(file.size()) >= desktop::PATH_UNITS)
    return hl::Error::other(std::string(desktop::FILE_PATH_INVALID));
  return std::optional<std::filesystem::path>(std::filesystem::path(file.toStdString()));
}

}  // namespace invitation_files
