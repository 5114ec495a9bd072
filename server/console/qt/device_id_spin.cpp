/*
 * Keeps the typed text and the stepped number apart: the line edit holds whatever was typed, and
 * the range applies only when Value reads it for the arrows.
 */
#include "console/qt/device_id_spin.h"

#include <QLineEdit>

#include "console/console_texts.h"

DeviceIdSpin::DeviceIdSpin(int minimum, int maximum, QWidget* parent)
    : QAbstractSpinBox(parent), minimum(minimum), maximum(maximum) {
    setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    setAccelerated(true);
}

QString DeviceIdSpin::text() const {
    return lineEdit()->text();
}

void DeviceIdSpin::setText(const QString& text) {
    lineEdit()->setText(text);
}

// Text without a leading number reads as 0 and so gives the minimum.
int DeviceIdSpin::Value() const {
    int value = console::DeviceIdFromText(text().toStdString());
    return value < minimum ? minimum : value > maximum ? maximum : value;
}

// With the range 100 to 199, a typed 250 counts as 199, so one step down gives 198.
void DeviceIdSpin::stepBy(int steps) {
    // A typed value outside the range steps from the nearest end of it.
    int value = Value() + steps;
    if (value < minimum) value = minimum;
    if (value > maximum) value = maximum;
    setText(QString::number(value));
    lineEdit()->selectAll();
}

// Accepting everything lets half-typed or out-of-range ids stay in the edit.
QValidator::State DeviceIdSpin::validate(QString&, int&) const {
    return QValidator::Acceptable;
}

QAbstractSpinBox::StepEnabled DeviceIdSpin::stepEnabled() const {
    StepEnabled enabled = StepNone;
    int value = Value();
    if (value < maximum) enabled |= StepUpEnabled;
    if (value > minimum) enabled |= StepDownEnabled;
    return enabled;
}
