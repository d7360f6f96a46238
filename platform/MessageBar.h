#pragma once

#include <QFrame>
#include <QString>
#include <QTimer>
#include <set>
#include <vector>

class QLabel;
class QToolButton;

namespace platform {

// A strip laid over the top of the map that says something without stopping
// it, as KDE's KMessageWidget does: never modal, never the keyboard's focus,
// and a press on its text goes on to the map beneath (only its buttons take
// the pointer). A failure stays until closed; the quiet form says what a
// key did and goes by itself.
class MessageBar : public QFrame {
  Q_OBJECT

 public:
  enum class Level { Quiet, Failure };

  explicit MessageBar(Level level, QWidget* parent = nullptr);

  // A failure: the text's sentence on the bar, the whole text in the
  // details. The same key again counts a repeat; a key whose bar the user
  // closed is not shown again.
  void Tell(const QString& key, const QString& text);
  // The quiet form: text shown for ms, then gone.
  void Flash(const QString& text, int ms = 2000);
  // Hidden and emptied, as its close button does.
  void Dismiss();

  // The line shown (whole, where the bar cuts it short); empty while hidden.
  QString Text() const;
  // Every failure told since the bar came up, the latest first, each with its count.
  QString Details() const;
  // How often key was told since the bar came up; 0 for none.
  int Repeats(const QString& key) const;
  bool DetailsShown() const;
  QToolButton* DetailsButton() const { return m_detailsButton; }
  QToolButton* CloseButton() const { return m_closeButton; }
  // Its height at a width, with the details when they are shown.
  int HeightFor(int width) const;

  // The sentence of a failure's text: what comes before its detail in brackets.
  static QString Sentence(const QString& text);

 Q_SIGNALS:
  // Shown, grown or hidden: the owner places it again.
  void Changed();

 private:
  void ToggleDetails();
  void Refresh();

  struct Told {
    QString key;
    QString text;
    int count = 0;
  };

  Level m_level;
  QLabel* m_icon = nullptr;
  QLabel* m_line = nullptr;
  QLabel* m_details = nullptr;
  QToolButton* m_detailsButton = nullptr;
  QToolButton* m_closeButton = nullptr;
  std::vector<Told> m_told;    // since the bar came up, the latest last
  std::set<QString> m_closed;  // keys whose bar the user closed
  QString m_quietText;
  QTimer m_quietTimer;
};

}  // namespace platform
