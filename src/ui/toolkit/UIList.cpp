/*
 * Implements list controls: header items that send "headerclick", rows that take their selected
 * and hot colours from their owner list and turn mouse and keys into notifications and selection,
 * and CListUI. Without a row factory CListUI is an ordinary container whose row widgets sit in a
 * scroll area. With a factory it is a drawn list: a ListRowView over a model of drawnCount_ rows,
 * with rows made on demand, cached most recently used first in made_ and rendered offscreen into
 * images by PaintRow. Rows dropped from the cache wait in retired_ and are deleted on a later
 * event-loop turn. current_ is the selected index in both modes, and SelectItem reports changes as
 * "itemselect".
 */
#include "ui/toolkit/UIList.h"

#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/toolkit/SkinWidgets.h"
#include "ui/toolkit/UIAttributes.h"
#include "ui/toolkit/UIListModel.h"
#include "ui/toolkit/UIManager.h"

namespace rideze {

namespace {

// Rows kept made: a screenful and a half or so, plus the few a caller looks up.
constexpr std::size_t kMadeRows = 48;

// Lays a made row's widgets out now: the row's widget is never shown, so no layout request
// would ever place its children.
void LayOut(CControlUI* control) {
    // Recurses only into containers and their visible children; a leaf control or a hidden child
    // needs no placing.
    auto* box = dynamic_cast<CContainerUI*>(control);
    if (box == nullptr) {
        return;
    }
    box->Relayout();
    for (CControlUI* child : box->Items()) {
        if (child->IsVisible()) {
            LayOut(child);
        }
    }
}

}  // namespace

// ---- CListHeaderItemUI

QWidget* CListHeaderItemUI::CreateWidget() {
    // Clicked with the mouse only: a title is no tab stop.
    return CLabelUI::CreateWidget();
}

void CListHeaderItemUI::Activate() {
    // Sends headerclick only when the item has a manager and is enabled.
    if (GetManager() != nullptr && IsEnabled()) {
        GetManager()->SendNotify(this, QStringLiteral("headerclick"));
    }
}

// ---- CListContainerElementUI

QWidget* CListContainerElementUI::CreateWidget() {
    QWidget* w = CContainerUI::CreateWidget();
    // Click focus lets a pressed row take focus, and SelectItem can give it focus directly, while
    // Tab does not stop on each row.
    w->setFocusPolicy(Qt::ClickFocus);
    return w;
}

void CListContainerElementUI::SetAttribute(const QString& name, const QString& value) {
    CContainerUI::SetAttribute(name, value);
}

int CListContainerElementUI::GetIndex() const {
    // A row with no owner gives -1; in a drawn list only rows still in made_ are found, so a
    // retired row also gives -1.
    return owner_ != nullptr ? owner_->GetItemIndex(const_cast<CListContainerElementUI*>(this))
                             : -1;
}

void CListContainerElementUI::SetSelectedLook(bool selected) {
    selected_ = selected;
    Invalidate();
}

void CListContainerElementUI::Paint(QPainter& painter, const QRect& rect) {
    // Priority: owner's selected colour when selected, else owner's hot colour when hot, else the
    // row's own colour, with the owner's item colour only if the row has none. An invalid owner
    // colour is skipped, e.g. a selected row whose list has no itemselectedbkcolor shows the hot
    // colour while hovered.
    QColor bk = bkColor_;
    if (owner_ != nullptr) {
        if (selected_ && owner_->ItemSelectedBkColor().isValid()) {
            bk = owner_->ItemSelectedBkColor();
        } else if (IsHot() && owner_->ItemHotBkColor().isValid()) {
            bk = owner_->ItemHotBkColor();
        } else if (!bk.isValid() && owner_->ItemBkColor().isValid()) {
            bk = owner_->ItemBkColor();
        }
    }
    PaintBackground(painter, rect, bk, bkImage_);
}

void CListContainerElementUI::OnMousePress(QPoint pos) {
    CContainerUI::OnMousePress(pos);
    if (!IsEnabled()) {
        return;
    }
    // The row reports the click, then the list the selection: a popup that hides on the
    // selection has already seen the choice.
    if (GetManager() != nullptr) {
        GetManager()->SendNotify(this, QStringLiteral("itemclick"));
    }
    if (owner_ != nullptr) {
        // clicking_ is set only around this call so SelectItem gives focus with MouseFocusReason
        // rather than OtherFocusReason.
        owner_->clicking_ = true;
        owner_->SelectItem(GetIndex(), true);
        owner_->clicking_ = false;
    }
}

void CListContainerElementUI::OnMouseRelease(QPoint pos, bool inside) {
    CContainerUI::OnMouseRelease(pos, inside);
}

void CListContainerElementUI::OnMouseDoubleClick(QPoint) {
    // A double click sends itemactivate and leaves the selection as it is.
    if (GetManager() != nullptr && IsEnabled()) {
        GetManager()->SendNotify(this, QStringLiteral("itemactivate"));
    }
}

void CListContainerElementUI::OnHover(bool hot) {
    CContainerUI::OnHover(hot);
}

bool CListContainerElementUI::OnKeyPress(int key) {
    if (owner_ == nullptr) {
        return false;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
        // A row that is one button (a chooser's entry) is that button; any other row is
        // clicked as the mouse would.
        if (auto* button = dynamic_cast<CButtonUI*>(GetItemAt(0));
            button != nullptr && GetCount() == 1 && button->IsEnabled()) {
            button->Activate();
            return true;
        }
        if (GetManager() != nullptr && IsEnabled()) {
            // The QPointer watches the row's widget: if an itemclick handler deletes the row, the
            // selection step is skipped.
            QPointer<QObject> alive = GetWidget();
            GetManager()->SendNotify(this, QStringLiteral("itemclick"));
            if (alive != nullptr && owner_ != nullptr) {
                owner_->SelectItem(GetIndex(), true);
            }
        }
        // Enter and Space count as handled even when nothing is sent, e.g. on a disabled row.
        return true;
    }
    // Arrows walk the focus along the rows without choosing one.
    const int index = GetIndex();
    const int count = owner_->GetCount();
    int next = -1;
    // With 5 rows and index 4, Down gives min(5, 4) = 4, so focus stays on the last row; a row not
    // found (index -1) goes to row 0 for both Up and Down.
    if (key == Qt::Key_Up) {
        next = std::max(index - 1, 0);
    } else if (key == Qt::Key_Down) {
        next = std::min(index + 1, count - 1);
    } else if (key == Qt::Key_Home || key == Qt::Key_PageUp) {
        next = 0;
    } else if (key == Qt::Key_End || key == Qt::Key_PageDown) {
        next = count - 1;
    } else {
        return false;
    }
    // In a drawn list GetItemAt makes the row through the factory if it is not cached; if no row
    // comes back, focus stays put but the key still counts as handled.
    if (CControlUI* row = owner_->GetItemAt(next)) {
        row->GetWidget()->setFocus(Qt::TabFocusReason);
        owner_->EnsureVisible(next);
    }
    return true;
}

// ---- CListUI

CListUI::CListUI() : CContainerUI(Flow::Vertical), header_(new CListHeaderUI) {}

// The header is not one of the items, so the container does not delete it.
CListUI::~CListUI() {
    // context_ is reset first so the pending retire timer loses its context and cannot clear
    // retired_ while the list is being torn down.
    context_.reset();  // no deferred deletion runs from here on
    if (view_ != nullptr) {
        view_->Detach();
    }
    made_.clear();
    retired_.clear();
    delete header_;
}

QWidget* CListUI::CreateWidget() {
    // The widget is a column: the header's widget on top, then the scroll area whose inner widget
    // body_ takes the item widgets through ChildHost; stretch 1 gives it all remaining height.
    auto* w = new SkinWidget(this);
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QWidget* headerWidget = header_->GetWidget();
    column->addWidget(headerWidget);
    // The list's own background shows through below the last row.
    scroll_ = NewSkinScrollArea(w, this, &body_);
    column->addWidget(scroll_, 1);
    // A factory set before the widget exists gets its view here; SetRowFactory adds it when the
    // widget already exists.
    if (factory_) {
        AddDrawnView(column);
    }
    return w;
}

void CListUI::AddDrawnView(QVBoxLayout* column) {
    // Runs once: the drawn view takes the hidden scroll area's place in the same column, and its
    // model starts with the current drawnCount_.
    if (view_ != nullptr) {
        return;
    }
    scroll_->hide();
    view_ = new ListRowView(this, column->parentWidget());
    model_ = view_->Model();
    model_->SetRowCount(drawnCount_);
    column->addWidget(view_, 1);
}

void CListUI::SetRowFactory(RowFactory factory) {
    // The container's own items go first, since AddAt refuses items once a factory is set;
    // SetRowCount(0) then empties made_ and the model.
    CContainerUI::RemoveAll();
    current_ = -1;
    factory_ = std::move(factory);
    if (QWidget* w = WidgetIfCreated()) {
        AddDrawnView(static_cast<QVBoxLayout*>(w->layout()));
    }
    SetRowCount(0);
}

// Any count change discards every made row and the selection and forgets the cached row height,
// since row 0 may now be made differently; negative counts become 0.
void CListUI::SetRowCount(int count) {
    if (!factory_) {
        return;
    }
    for (auto& [index, row] : made_) {
        Retire(std::move(row));
    }
    made_.clear();
    current_ = -1;
    drawnCount_ = std::max(count, 0);
    rowHeight_ = -1;
    if (model_ != nullptr) {
        model_->SetRowCount(drawnCount_);
    }
}

void CListUI::RowChanged(int row) {
    // Drops only this index's cached row so the next paint remakes it from the factory, then the
    // model repaints that row.
    if (!factory_ || row < 0 || row >= drawnCount_) {
        return;
    }
    for (auto it = made_.begin(); it != made_.end(); ++it) {
        if (it->first == row) {
            Retire(std::move(it->second));
            made_.erase(it);
            break;
        }
    }
    if (model_ != nullptr) {
        model_->RowChanged(row);
    }
}

void CListUI::AllRowsChanged() {
    if (!factory_) {
        return;
    }
    for (auto& [index, row] : made_) {
        Retire(std::move(row));
    }
    made_.clear();
    if (model_ != nullptr) {
        model_->AllRowsChanged();
    }
}

void CListUI::RowsReordered(int current) {
    if (!factory_) {
        return;
    }
    // current is the selected row's index after reordering; an out-of-range one clears the
    // selection. No itemselect is sent.
    current_ = current >= 0 && current < drawnCount_ ? current : -1;
    AllRowsChanged();
    EnsureVisible(current_);
}

void CListUI::Retire(std::unique_ptr<CListContainerElementUI> row) const {
    // Rows wait in retired_ until a zero-delay timer clears them on a later event-loop turn.
    // retireDue_ keeps a single timer pending for any number of retirements; with no context_ the
    // rows just collect until the destructor clears them.
    retired_.push_back(std::move(row));
    if (retireDue_ || context_ == nullptr) {
        return;
    }
    retireDue_ = true;
    QTimer::singleShot(0, context_.get(), [this] {
        retireDue_ = false;
        retired_.clear();
    });
}

CListContainerElementUI* CListUI::MadeRow(int index) const {
    // made_ is a most-recently-used list: a hit moves its entry to the front with splice, a miss
    // asks the factory, wires the row to this list and its manager, and puts it first. Past
    // kMadeRows entries the oldest at the back is retired, e.g. the 49th distinct row pushes one
    // out. The pointer returned lasts until that row is retired and the pending clear runs.
    if (!factory_ || index < 0 || index >= drawnCount_) {
        return nullptr;
    }
    for (auto it = made_.begin(); it != made_.end(); ++it) {
        if (it->first == index) {
            made_.splice(made_.begin(), made_, it);
            return made_.front().second.get();
        }
    }
    auto* self = const_cast<CListUI*>(this);
    std::unique_ptr<CListContainerElementUI> row(factory_(index));
    // A factory that returns null makes the index look empty; nothing is cached, so the next call
    // asks again.
    if (row == nullptr) {
        return nullptr;
    }
    row->SetOwner(self);
    row->SetManager(GetManager(), self);
    row->SetSelectedLook(index == current_);
    made_.emplace_front(index, std::move(row));
    if (made_.size() > kMadeRows) {
        Retire(std::move(made_.back().second));
        made_.pop_back();
    }
    return made_.front().second.get();
}

int CListUI::DrawnRowHeight() const {
    // Measured once from row 0's fixed height and kept until SetRowCount resets it to -1; 0 means
    // row 0 has no fixed height or could not be made.
    if (rowHeight_ < 0) {
        const CListContainerElementUI* first = MadeRow(0);
        rowHeight_ = first != nullptr && first->FixedHeight() > 0 ? first->FixedHeight() : 0;
    }
    return rowHeight_;
}

void CListUI::PaintRow(QPainter& painter, const QRect& rect, int index, bool hot) {
    CListContainerElementUI* row = MadeRow(index);
    if (row == nullptr) {
        return;
    }
    QWidget* w = row->GetWidget();
    // WA_DontShowOnScreen lets the row's widget be sized, laid out and rendered offscreen. Size,
    // layout and look are all set before render so it sees the final geometry and colours.
    if (!w->testAttribute(Qt::WA_DontShowOnScreen)) {
        w->setAttribute(Qt::WA_DontShowOnScreen, true);
    }
    if (w->size() != rect.size()) {
        w->resize(rect.size());
    }
    LayOut(row);
    row->SetSelectedLook(index == current_);
    row->OnHover(hot);
    // Through an image: a widget rendered straight into the view's painter lands off by the
    // view's place in the window whenever the window paints into its backing store.
    const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    // The image is made in device pixels, e.g. a 200x24 rect at ratio 2 becomes 400x48, and is
    // tagged with the ratio so drawImage places it at its logical size.
    QImage image(rect.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    w->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    painter.drawImage(rect.topLeft(), image);
}

int CListUI::GetCount() const {
    // In drawn mode the count and the items come from the factory's rows, not the container's
    // children.
    return factory_ ? drawnCount_ : CContainerUI::GetCount();
}

CControlUI* CListUI::GetItemAt(int index) const {
    return factory_ ? MadeRow(index) : CContainerUI::GetItemAt(index);
}

int CListUI::GetItemIndex(CControlUI* control) const {
    if (!factory_) {
        return CContainerUI::GetItemIndex(control);
    }
    // In drawn mode only cached rows have an index; any other control gives -1.
    for (const auto& [index, row] : made_) {
        if (row.get() == control) {
            return index;
        }
    }
    return -1;
}

QWidget* CListUI::ChildHost() {
    // GetWidget is called only so the widget, and with it body_, gets built.
    GetWidget();
    return body_;
}

void CListUI::SyncWidget() {
    CContainerUI::SyncWidget();
    const int h = header_->FixedHeight();
    // A negative fixed height collapses the header to 0; it is shown only when visible and holding
    // at least one item.
    header_->GetWidget()->setFixedHeight(h >= 0 ? h : 0);
    header_->GetWidget()->setVisible(header_->IsVisible() && header_->GetCount() > 0);
}

void CListUI::SetManager(CPaintManagerUI* manager, CContainerUI* parent) {
    CContainerUI::SetManager(manager, parent);
    header_->SetManager(manager, this);
}

void CListUI::SetAttribute(const QString& name, const QString& value) {
    if (name == QLatin1String("itembkcolor")) {
        // An unparsable colour stores an invalid QColor, which Paint treats as unset.
        itemBkColor_ = ParseColor(value).value_or(QColor());
    } else if (name == QLatin1String("itemhotbkcolor")) {
        itemHotBkColor_ = ParseColor(value).value_or(QColor());
    } else if (name == QLatin1String("itemselectedbkcolor")) {
        itemSelectedBkColor_ = ParseColor(value).value_or(QColor());
    } else if (name == QLatin1String("header")) {
        header_->SetVisible(value != QLatin1String("hidden"));
    } else if (name.startsWith(QLatin1String("item")) || name == QLatin1String("vscrollbar") ||
               name == QLatin1String("hscrollbar")) {
        // Row text attributes belong to the rows themselves here.
    } else {
        CContainerUI::SetAttribute(name, value);
    }
}

bool CListUI::Add(CControlUI* control) {
    // A CListHeaderUI from markup takes the header's place instead of becoming an item: its widget
    // is swapped into the same place in the column and the old header is deleted.
    if (auto* header = dynamic_cast<CListHeaderUI*>(control)) {
        // A header from the markup replaces the empty one.
        if (WidgetIfCreated() != nullptr) {
            auto* column = static_cast<QVBoxLayout*>(WidgetIfCreated()->layout());
            column->replaceWidget(header_->GetWidget(), header->GetWidget());
        }
        delete header_;
        header_ = header;
        header_->SetManager(GetManager(), this);
        if (WidgetIfCreated() != nullptr) {
            SyncWidget();
        }
        return true;
    }
    return AddAt(control, GetCount());
}

bool CListUI::AddAt(CControlUI* control, int index) {
    if (factory_) {
        // On false the control has already been deleted, so the caller must not use it.
        delete control;  // a drawn list's rows come from its factory only
        return false;
    }
    if (auto* row = dynamic_cast<CListContainerElementUI*>(control)) {
        row->SetOwner(this);
    }
    if (!CContainerUI::AddAt(control, index)) {
        return false;
    }
    // Inserting at or before the selection moves it down one, e.g. selection 3 and an insert at 2
    // makes it 4; with no selection (-1) nothing changes.
    if (current_ >= index) {
        ++current_;
    }
    return true;
}

bool CListUI::Remove(CControlUI* control) {
    // The index is read before removal, since the control can no longer be found afterwards.
    const int index = GetItemIndex(control);
    if (!CContainerUI::Remove(control)) {
        return false;
    }
    // Removing the selected row clears the selection without sending itemselect; removing an
    // earlier row moves it up one.
    if (index == current_) {
        current_ = -1;
    } else if (index < current_) {
        --current_;
    }
    return true;
}

void CListUI::RemoveAll() {
    if (factory_) {
        SetRowCount(0);
        return;
    }
    current_ = -1;
    CContainerUI::RemoveAll();
}

bool CListUI::SelectItem(int index, bool takeFocus) {
    const Qt::FocusReason reason = clicking_ ? Qt::MouseFocusReason : Qt::OtherFocusReason;
    // Choosing the current index again sends nothing; it only moves focus when asked, to the drawn
    // view or to the row's widget.
    if (index == current_) {
        if (takeFocus && index >= 0) {
            QWidget* focus = view_ != nullptr ? view_ : GetItemAt(index)->GetWidget();
            focus->setFocus(reason);
        }
        return true;
    }
    // -1 is accepted and clears the selection; any other index outside the count is refused with
    // false.
    if (index < -1 || index >= GetCount()) {
        return false;
    }
    const int old = current_;
    // Every cached row is restyled, and the model repaints both old and new rows, e.g. moving from
    // 2 to 5 repaints rows 2 and 5.
    if (factory_) {
        current_ = index;
        for (auto& [i, row] : made_) {
            row->SetSelectedLook(i == current_);
        }
        if (model_ != nullptr) {
            model_->RowChanged(old);
            model_->RowChanged(index);
            if (takeFocus) {
                view_->setFocus(reason);
            }
        }
        EnsureVisible(index);
        if (GetManager() != nullptr) {
            // itemselect carries the new index in wParam and the old one in lParam, -1 meaning
            // none.
            GetManager()->SendNotify(this, QStringLiteral("itemselect"),
                                     static_cast<WPARAM>(static_cast<std::intptr_t>(current_)),
                                     old);
        }
        return true;
    }
    // In container mode only the old and new rows change look, and EnsureVisible runs only when
    // the new index is a list row.
    if (auto* prev = dynamic_cast<CListContainerElementUI*>(GetItemAt(old))) {
        prev->SetSelectedLook(false);
    }
    current_ = index;
    if (auto* row = dynamic_cast<CListContainerElementUI*>(GetItemAt(index))) {
        row->SetSelectedLook(true);
        if (takeFocus) {
            row->GetWidget()->setFocus(reason);
        }
        EnsureVisible(index);
    }
    if (GetManager() != nullptr) {
        GetManager()->SendNotify(this, QStringLiteral("itemselect"),
                                 static_cast<WPARAM>(static_cast<std::intptr_t>(current_)), old);
    }
    return true;
}

bool CListUI::OnListKey(int key, int pageRows) {
    const int count = GetCount();
    // Return or Enter activates the selected row. Navigation keys move the selection within the
    // rows, e.g. 10 rows, selection 7 and pageRows 5: PageDown gives 12, clamped to 9. With no
    // selection, Up, Down and the page keys all go to row 0. A pageRows below 1 counts as 1.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        if (current_ >= 0 && GetManager() != nullptr && IsEnabled()) {
            if (CControlUI* row = GetItemAt(current_)) {
                GetManager()->SendNotify(row, QStringLiteral("itemactivate"));
            }
        }
        return true;
    }
    const int page = std::max(pageRows, 1);
    int next = current_;
    switch (key) {
        case Qt::Key_Up:
            next = current_ < 0 ? 0 : current_ - 1;
            break;
        case Qt::Key_Down:
            next = current_ + 1;
            break;
        case Qt::Key_PageUp:
            next = current_ < 0 ? 0 : current_ - page;
            break;
        case Qt::Key_PageDown:
            next = current_ < 0 ? 0 : current_ + page;
            break;
        case Qt::Key_Home:
            next = 0;
            break;
        case Qt::Key_End:
            next = count - 1;
            break;
        default:
            return false;
    }
    next = std::clamp(next, 0, count - 1);
    // The selection changes only if rows exist and the index actually moves; the key counts as
    // handled either way.
    if (count > 0 && next != current_) {
        SelectItem(next, true);
    }
    return true;
}

QWidget* CListUI::KeyboardTarget() {
    // Keys go to the drawn view in drawn mode; otherwise to the selected row, else row 0, else the
    // list's own widget.
    if (view_ != nullptr) {
        return view_;
    }
    CControlUI* row = GetItemAt(current_ >= 0 ? current_ : 0);
    return row != nullptr ? row->GetWidget() : GetWidget();
}

void CListUI::EnsureVisible(int index) {
    // Drawn mode scrolls the view to the model index; container mode has the scroll area bring the
    // row's widget into view with no margin. Out-of-range indices, -1 included, do nothing.
    if (factory_) {
        if (view_ != nullptr && index >= 0 && index < drawnCount_) {
            view_->scrollTo(model_->index(index));
        }
        return;
    }
    if (scroll_ == nullptr || index < 0 || index >= GetCount()) {
        return;
    }
    scroll_->ensureWidgetVisible(GetItemAt(index)->GetWidget(), 0, 0);
}

}  // namespace rideze
