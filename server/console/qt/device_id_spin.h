#pragma once
// The device-id edit with its up-down buddy: the text is free (any number can be typed, the
// console decides what to do with it); the arrows step the value between 100 and 199.
#include <QAbstractSpinBox>
#include <QLineEdit>

class DeviceIdSpin : public QAbstractSpinBox {
  public:
    DeviceIdSpin(int minimum, int maximum, QWidget* parent = nullptr);

    // The edit inside, whose textChanged tells every change.
    QLineEdit* Edit() const { return lineEdit(); }
    QString text() const;
    void setText(const QString& text);

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;

  protected:
    StepEnabled stepEnabled() const override;

  private:
    int Value() const;

    int minimum;
    int maximum;
};
