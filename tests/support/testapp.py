#!/usr/bin/python3
"""A small GTK 3 application for the tests of talvi-computer: windows with
known widgets, sizes and texts that the helper reads through AT-SPI and X11.

Every event is appended as one JSON line to the file named by
$TALVI_TESTAPP_LOG (when set): a witness of what happened in the application
that does not go through the helper. Each line carries "event", "app" (the
application id), "pid" and the event's own fields:
  shown     a window was mapped: "title", "xid", "width", "height"
  layout    once a window is drawn: "title", "xid" and "widgets", each named
            widget's [x, y, width, height] relative to the window's client
            area; for the main window also "visible_lines", the first and
            last line of the text view that can be seen (1-based)
  closed    a window was destroyed: "title"
  clicked   a button: "field" (its label), for the counter also "count"
  changed   an entry or the text view: "field", its "text" (the password
            entry logs only its "length")
  scrolled  the main window's text view moved: its "visible_lines"
  key       a key press reached a window: "title", "key" (the keyval's
            name), "state" (the modifier mask)
  received  the terminal took a key press that carries text: "text"
  entered   the pointer came into a window: "title"
  toggled   the check box: "field", "active"
  save      文件 → 保存 or Ctrl+S
  save-as   文件 → 另存为 or Ctrl+Shift+S
  print     文件 → 打印 (disabled, Ctrl+P): never

Window kinds (one per run; the default is the notes pair):
  (default)   "便笺第二窗口" 480×320 (a label, three buttons, two of them
              with one name, a button without a name and an empty label),
              then "便笺主窗口" 900×700 in front of it: a menu bar, a counter button with its label, a disabled
              button, an entry with a placeholder, a password entry, a check
              box and a 200-line text view.
  --many      1000 buttons and 1000 labels in a scrolled grid.
  --wide      2880×400, one label at its left edge.
  --text T    900×300, only the text T, large, black on white.
  --blank     600×400, white, without any text.
  --cover     1000×800, grey with the text "遮挡物 Cover 9999", to cover
              another window.
  --terminal  "终端窗口" 600×400, filled with a focused widget that has
              the terminal role and takes key presses one by one, without
              any text interface (as a terminal emulator's screen).
--title changes the first window's title, --x/--y ask the window manager to
place it there, --app-name sets the name that AT-SPI reports for the
application (default: the id); WM_CLASS is ("{app name}", "{id}"). GTK
itself takes --name and --class off the command line.
--plain makes a bare GTK program instead of a Gtk.Application: no
_GTK_APPLICATION_ID. --untitled leaves the blank window without a title.
"""

import argparse
import json
import os
import sys
import time

import gi

gi.require_version("Atk", "1.0")
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Atk, Gdk, GLib, Gio, Gtk  # noqa: E402

SECRET = "s3cret-口令-42"
LINES = 200
MAIN_SIZE = (900, 700)
SECOND_SIZE = (480, 320)
MANY_SIZE = (1200, 900)
WIDE_SIZE = (2880, 400)
TEXT_SIZE = (900, 300)
BLANK_SIZE = (600, 400)
COVER_SIZE = (1000, 800)
COVER_TEXT = "遮挡物 Cover 9999"
TERMINAL_SIZE = (600, 400)


def text_view_lines():
    """The text view's content: 200 numbered lines, each ending in a line feed."""
    return "".join("第 %d 行 line %d\n" % (i, i) for i in range(1, LINES + 1))


class Log:
    def __init__(self, app_id):
        self.app_id = app_id
        self.path = os.environ.get("TALVI_TESTAPP_LOG", "")

    def __call__(self, event, **fields):
        if not self.path:
            return
        record = {"event": event, "app": self.app_id, "pid": os.getpid(), "t": time.time()}
        record.update(fields)
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")


def visible_lines(view):
    """The first and last line of a text view that can be seen (1-based)."""
    rect = view.get_visible_rect()
    first = view.get_line_at_y(rect.y)[0].get_line() + 1
    last = view.get_line_at_y(rect.y + rect.height - 1)[0].get_line() + 1
    return [first, last]


def xid_of(window):
    gdk_window = window.get_window()
    if gdk_window is None:
        return 0
    try:
        return gdk_window.get_xid()
    except AttributeError:  # not an X11 window
        return 0


class Windows:
    """Builds the windows and logs what happens in them."""

    def __init__(self, options, application=None):
        self.options = options
        self.application = application
        self.log = Log(options.id)
        self.clicks = 0
        self.windows = []
        self.named = {}  # window → {name: widget} for the layout line
        self.text_views = {}  # window → the text view whose visible lines are logged

    def new_window(self, title, size):
        if self.application is not None:
            window = Gtk.ApplicationWindow(application=self.application, title=title)
        else:
            window = Gtk.Window(title=title)
            window.connect("destroy", lambda w: Gtk.main_quit() if not any(
                x.get_visible() for x in self.windows if x is not w) else None)
        # Fixed sizes, so that the geometry the tests expect is exact.
        window.set_default_size(*size)
        window.set_size_request(*size)
        window.set_resizable(False)
        window.connect("map-event", self.on_mapped)
        window.connect("destroy", lambda w: self.log("closed", title=w.get_title()))
        # Every key press that reaches the window, before its accelerators
        # and its focus widget see it.
        window.connect("key-press-event", self.on_key)
        window.add_events(Gdk.EventMask.ENTER_NOTIFY_MASK)
        window.connect("enter-notify-event", lambda w, e: self.log("entered", title=w.get_title()) and False)
        self.windows.append(window)
        self.named[window] = {}
        return window

    def on_mapped(self, window, _event):
        allocation = window.get_allocation()
        self.log("shown", title=window.get_title(), xid=xid_of(window),
                 width=allocation.width, height=allocation.height)
        # Positions are final once the window has been drawn.
        GLib.timeout_add(200, self.log_layout, window)
        return False

    def log_layout(self, window):
        widgets = {}
        for name, widget in self.named[window].items():
            allocation = widget.get_allocation()
            origin = widget.translate_coordinates(window, 0, 0)
            if origin is None:
                continue
            widgets[name] = [origin[0], origin[1], allocation.width, allocation.height]
        fields = {"title": window.get_title(), "xid": xid_of(window), "widgets": widgets}
        view = self.text_views.get(window)
        if view is not None:
            fields["visible_lines"] = visible_lines(view)
        self.log("layout", **fields)
        return False

    def place(self, window):
        if self.options.x is not None and self.options.y is not None:
            window.move(self.options.x, self.options.y)

    def show(self):
        o = self.options
        if o.many:
            window = self.many_window(o.title or "很多元素")
        elif o.wide:
            window = self.single_window(o.title or "很宽的窗口", WIDE_SIZE, "最左边 Left edge", halign=Gtk.Align.START)
        elif o.text is not None:
            window = self.single_window(o.title or "文字窗口", TEXT_SIZE, o.text, points=40)
        elif o.blank:
            window = self.single_window("" if o.untitled else o.title or "空白窗口", BLANK_SIZE, None)
        elif o.cover:
            window = self.single_window(o.title or "遮挡窗口", COVER_SIZE, COVER_TEXT, background="#808080")
        elif o.terminal:
            window = self.terminal_window(o.title or "终端窗口")
        else:
            second = self.second_window()
            second.show_all()
            window = self.main_window(o.title or "便笺主窗口")
        self.place(window)
        window.show_all()
        window.present()

    def main_window(self, title):
        window = self.new_window(title, MAIN_SIZE)
        named = self.named[window]

        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
        if self.application is not None:
            save = Gio.SimpleAction.new("save", None)
            save.connect("activate", lambda *_: self.log("save"))
            self.application.add_action(save)
            # The shortcut through an accelerator group, as classic GTK 3
            # programs do: the menu item shows it and its accessible key
            # binding carries it ("<Primary>s").
            accelerators = Gtk.AccelGroup()
            window.add_accel_group(accelerators)
            menu_bar = Gtk.MenuBar()
            file_item = Gtk.MenuItem.new_with_label("文件")
            file_menu = Gtk.Menu()
            file_menu.set_accel_group(accelerators)
            save_item = Gtk.MenuItem.new_with_label("保存")
            save_item.set_action_name("app.save")
            save_item.add_accelerator("activate", accelerators, Gdk.KEY_s, Gdk.ModifierType.CONTROL_MASK,
                                      Gtk.AccelFlags.VISIBLE)
            file_menu.append(save_item)
            # Beside it, one item whose shortcut adds Shift and a disabled one.
            save_as = Gtk.MenuItem.new_with_label("另存为")
            save_as.connect("activate", lambda *_: self.log("save-as"))
            save_as.add_accelerator("activate", accelerators, Gdk.KEY_s,
                                    Gdk.ModifierType.CONTROL_MASK | Gdk.ModifierType.SHIFT_MASK, Gtk.AccelFlags.VISIBLE)
            print_item = Gtk.MenuItem.new_with_label("打印")
            print_item.connect("activate", lambda *_: self.log("print"))
            print_item.add_accelerator("activate", accelerators, Gdk.KEY_p, Gdk.ModifierType.CONTROL_MASK,
                                       Gtk.AccelFlags.VISIBLE)
            print_item.set_sensitive(False)
            file_menu.append(save_as)
            file_menu.append(print_item)
            file_item.set_submenu(file_menu)
            menu_bar.append(file_item)
            box.pack_start(menu_bar, False, False, 0)
            named["文件"] = file_item

        row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=12)
        button = Gtk.Button(label="计数")
        button.connect("clicked", self.on_count)
        self.count_label = Gtk.Label(label="已点击 0 次")
        disabled = Gtk.Button(label="导出")
        disabled.set_sensitive(False)
        disabled.connect("clicked", lambda b: self.log("clicked", field="导出"))
        for widget in (button, self.count_label, disabled):
            row.pack_start(widget, False, False, 0)
        box.pack_start(row, False, False, 0)
        named.update({"计数": button, "已点击": self.count_label, "导出": disabled})

        title_entry = Gtk.Entry()
        title_entry.set_placeholder_text("输入标题")
        title_entry.connect("changed", lambda e: self.log("changed", field="title", text=e.get_text()))
        box.pack_start(title_entry, False, False, 0)
        named["标题"] = title_entry

        password = Gtk.Entry()
        password.set_visibility(False)
        password.set_text(SECRET)
        password.connect("changed", lambda e: self.log("changed", field="password", length=len(e.get_text())))
        box.pack_start(password, False, False, 0)
        named["密码"] = password

        check = Gtk.CheckButton(label="自动保存")
        check.connect("toggled", lambda c: self.log("toggled", field="自动保存", active=c.get_active()))
        box.pack_start(check, False, False, 0)
        named["自动保存"] = check

        view = Gtk.TextView()
        view.get_buffer().set_text(text_view_lines())
        view.get_buffer().connect("changed", lambda b: self.log("changed", field="notes", text=b.props.text))
        scrolled = Gtk.ScrolledWindow()
        # Once the view has followed its adjustment.
        scrolled.get_vadjustment().connect("value-changed", lambda a: GLib.idle_add(self.log_scrolled, view))
        scrolled.add(view)
        box.pack_start(scrolled, True, True, 0)
        named["笔记"] = view
        self.text_views[window] = view

        window.add(box)
        # The counter has the focus, not a text field.
        window.set_focus(button)
        return window

    def second_window(self):
        window = self.new_window("便笺第二窗口", SECOND_SIZE)
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
        box.pack_start(Gtk.Label(label="第二个窗口"), False, False, 0)
        hello = Gtk.Button(label="打招呼")
        hello.connect("clicked", lambda b: self.log("clicked", field="打招呼"))
        box.pack_start(hello, False, False, 0)
        self.named[window]["打招呼"] = hello
        # Two buttons with one label: a path to one of them cannot be found
        # again by its name.
        for i in (1, 2):
            twin = Gtk.Button(label="同名")
            twin.connect("clicked", lambda b, i=i: self.log("clicked", field="同名", which=i))
            box.pack_start(twin, False, False, 0)
            self.named[window]["同名%d" % i] = twin
        # A button without any name, and a label without any text.
        unnamed = Gtk.Button()
        unnamed.set_size_request(80, 30)
        unnamed.set_halign(Gtk.Align.START)
        unnamed.connect("clicked", lambda b: self.log("clicked", field=""))
        box.pack_start(unnamed, False, False, 0)
        self.named[window]["无名按钮"] = unnamed
        box.pack_start(Gtk.Label(label=""), False, False, 0)
        window.add(box)
        return window

    def many_window(self, title):
        window = self.new_window(title, MANY_SIZE)
        grid = Gtk.Grid()
        columns = 20
        for i in range(1000):
            cell = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
            button = Gtk.Button(label="按钮 %d" % i)
            cell.pack_start(button, False, False, 0)
            cell.pack_start(Gtk.Label(label="标签 %d" % i), False, False, 0)
            grid.attach(cell, i % columns, i // columns, 1, 1)
            if i in (0, 999):
                self.named[window]["按钮 %d" % i] = button
        scrolled = Gtk.ScrolledWindow()
        scrolled.add(grid)
        window.add(scrolled)
        return window

    def single_window(self, title, size, text, points=24, background="#ffffff", halign=Gtk.Align.CENTER):
        window = self.new_window(title, size)
        css = Gtk.CssProvider()
        css.load_from_data(("window, label { background-color: %s; color: #000000; font-size: %dpt; }"
                            % (background, points)).encode())
        window.get_style_context().add_provider(css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
        if text is not None:
            label = Gtk.Label(label=text)
            label.get_style_context().add_provider(css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
            label.set_halign(halign)
            label.set_valign(Gtk.Align.CENTER)
            window.add(label)
            self.named[window]["文字"] = label
        return window

    def log_scrolled(self, view):
        self.log("scrolled", visible_lines=visible_lines(view))
        return False

    def terminal_window(self, title):
        window = self.new_window(title, TERMINAL_SIZE)
        screen = Gtk.DrawingArea()
        screen.set_can_focus(True)
        screen.add_events(Gdk.EventMask.KEY_PRESS_MASK)
        accessible = screen.get_accessible()
        accessible.set_role(Atk.Role.TERMINAL)
        accessible.set_name("终端")

        def on_key(_widget, event):
            character = Gdk.keyval_to_unicode(event.keyval)
            if character:
                self.log("received", text=chr(character))
            return True
        screen.connect("key-press-event", on_key)
        window.add(screen)
        self.named[window]["终端"] = screen
        window.set_focus(screen)
        return window

    def on_key(self, window, event):
        self.log("key", title=window.get_title(), key=Gdk.keyval_name(event.keyval), state=int(event.state))
        return False

    def on_count(self, _button):
        self.clicks += 1
        self.count_label.set_text("已点击 %d 次" % self.clicks)
        self.log("clicked", field="计数", count=self.clicks)


class TestApp(Gtk.Application):
    def __init__(self, options):
        # Not unique: a second copy under the same id is a second process
        # with windows of its own, not a message to the first.
        super().__init__(application_id=options.id, flags=Gio.ApplicationFlags.NON_UNIQUE)
        self.windows = Windows(options, self)

    def do_activate(self):
        if self.windows.windows:
            self.windows.windows[-1].present()
            return
        self.windows.show()


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--id", default="local.talvi.testapp")
    parser.add_argument("--app-name", default="")
    parser.add_argument("--title", default="")
    parser.add_argument("--x", type=int)
    parser.add_argument("--y", type=int)
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--untitled", action="store_true")
    kind = parser.add_mutually_exclusive_group()
    kind.add_argument("--many", action="store_true")
    kind.add_argument("--wide", action="store_true")
    kind.add_argument("--text")
    kind.add_argument("--blank", action="store_true")
    kind.add_argument("--cover", action="store_true")
    kind.add_argument("--terminal", action="store_true")
    options = parser.parse_args(argv[1:])

    # WM_CLASS is (prgname, program class); GTK names the application in
    # AT-SPI by its prgname.
    GLib.set_prgname(options.app_name or options.id)
    Gdk.set_program_class(options.id)
    GLib.set_application_name(options.app_name or options.id)
    if options.plain:
        Gtk.init([argv[0]])
        Windows(options).show()
        Gtk.main()
        return 0
    return TestApp(options).run([argv[0]])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
