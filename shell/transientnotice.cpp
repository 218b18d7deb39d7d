#include "transientnotice.h"

#include <QEvent>
#include <QTimer>

TTransientNotice::TTransientNotice(QWidget* window) : QLabel(window), fHide(new QTimer(this))
{
    setObjectName(QStringLiteral("notice"));
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setStyleSheet(QStringLiteral("QLabel { background: rgba(32, 33, 36, 220); color: #f0f0f0; "
                                 "border-radius: 8px; padding: 10px 18px; font-weight: 600; }"));
    hide();
    fHide->setSingleShot(true);
    connect(fHide, &QTimer::timeout, this, &QWidget::hide);
    window->installEventFilter(this);
}

void TTransientNotice::Show(const QString& text, std::chrono::milliseconds shown)
{
    setText(text);
    adjustSize();
    Place();
    raise();
    show();
    fHide->start(shown);
}

bool TTransientNotice::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parent() && event->type() == QEvent::Resize)
        Place();
    return QLabel::eventFilter(watched, event);
}

void TTransientNotice::Place()
{
    const QWidget* window = parentWidget();
    move((window->width() - width()) / 2, window->height() / 8);
}
