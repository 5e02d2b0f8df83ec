"""zorixConsole in a real browser (headless Chromium): the fleet view follows an etcd registry with three
example components, a command from the component view shows in the table and the chart, a group command
answers one line per component, a killed component stays listed as gone, and an identity made of markup
is shown as text.

Usage: consoleBrowserTest.py ZORIX_CONSOLE EXAMPLE_COMPONENT
With ZORIX_CONSOLE_SCREENSHOTS=FOLDER it leaves a picture of each view there.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from consoleProcesses import ChildProcesses, EtcdServer, console_address, read_started


CONSOLE, COMPONENT = sys.argv[1], sys.argv[2]
LEASE_SECONDS = 2
MARKUP_IDENTITY = "<script>window.injected = 1</script><img src=x onerror=window.injected=2>"
SCREENSHOTS = os.environ.get("ZORIX_CONSOLE_SCREENSHOTS")

try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None


def start_browser():
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,900"):
        options.add_argument(argument)
    return webdriver.Chrome(options=options)


class ConsoleBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for program in ("etcd", "chromium", "chromedriver", "dot"):
            if shutil.which(program) is None:
                raise unittest.SkipTest(f"{program} is not installed (scripts/installPackages.sh installs it)")
        if webdriver is None:
            raise unittest.SkipTest("python3-selenium is not installed (scripts/installPackages.sh installs it)")
        cls.directory = Path(tempfile.mkdtemp(prefix="consoleBrowserTest-"))
        cls.children = ChildProcesses()
        cls.etcd = EtcdServer(cls.directory)
        cls.registry = cls.etcd.endpoint(f"ttl={LEASE_SECONDS}")
        cls.components = {}
        for identity in ("cam1", "cam2", "cam3"):
            cls.components[identity] = cls.children.start([COMPONENT, identity, "-s", cls.registry])
            read_started(cls.components[identity])
        # An entry that no component of this library could register, written straight into etcd.
        subprocess.run(cls.etcd.etcdctl() + ["put", "/zorix/components/" + MARKUP_IDENTITY,
                                             '{"commands": "kvt.rr://127.0.0.1:1/x/", "state": "kvt.ps://127.0.0.1:1/x/state"}'],
                       check=True, capture_output=True, timeout=30)
        cls.address = console_address(cls.children.start([CONSOLE, "-s", cls.registry, "--listen", "127.0.0.1:0"]))
        cls.browser = start_browser()
        cls.browser.get(cls.address)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.children.stop_all()
        cls.etcd.kill()
        shutil.rmtree(cls.directory, ignore_errors=True)

    def wait_for(self, condition, seconds=10, what="the page to change"):
        try:
            return WebDriverWait(self.browser, seconds, poll_frequency=0.05).until(lambda _: condition())
        except TimeoutException:
            self.fail(f"waited {seconds} s for {what}")

    def cell(self, identity, column):
        return self.browser.execute_script(
            "const row = Array.from(document.querySelectorAll('#fleet tbody tr'))"
            "  .find((tr) => tr.dataset.identity === arguments[0]);"
            "return row ? row.querySelector('td.' + arguments[1]).textContent : null;", identity, column)

    def show(self, view):
        self.browser.get(self.address + view)

    def screenshot(self, name):
        if SCREENSHOTS:
            self.browser.save_screenshot(str(Path(SCREENSHOTS) / f"console-{name}.png"))

    def test_1_the_fleet_view_lists_every_component_and_shows_markup_as_text(self):
        self.show("#/")
        self.wait_for(lambda: all(self.cell(identity, "state") == "NotReady" for identity in ("cam1", "cam2", "cam3")),
                      what="the three components in NotReady")
        self.assertEqual(self.cell("cam1", "liveness"), "live")
        self.assertEqual(self.cell("cam1", "host"), "127.0.0.1")
        shown = self.browser.find_element(By.XPATH, "//tbody/tr[td[@class='identity']/a[contains(., 'script')]]")
        self.assertEqual(shown.find_element(By.CSS_SELECTOR, "td.identity").text, MARKUP_IDENTITY)
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "main script, main img"), [])
        self.assertIsNone(self.browser.execute_script("return window.injected"))
        self.screenshot("fleet")

    def test_2_a_command_from_the_component_view_shows_in_the_table_and_the_chart(self):
        self.show("#/component/cam1")
        self.wait_for(lambda: self.active_states() == ["NotReady", "On"], what="the chart with NotReady active")
        init = self.wait_for(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#commands button[data-command=Init]"),
                             what="the Init button")[0]
        self.assertEqual([button.text for button in self.browser.find_elements(By.CSS_SELECTOR, "#commands button")],
                         ["Exit", "GetState", "GetStatus", "GetVersion", "Init", "SetLogLevel"])
        init.click()
        self.wait_for(lambda: self.active_states() == ["Idle", "On", "Ready"] and self.cell("cam1", "state") == "Idle",
                      seconds=5, what="cam1 Idle in the chart and the table")
        self.assertEqual(self.browser.find_element(By.ID, "command-result").text, "Init: OK")
        self.assertEqual(self.browser.find_element(By.ID, "component-state").text, "Idle")
        self.wait_for(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#commands button[data-command=Run]"),
                      what="the commands of Idle")
        self.screenshot("component")

        self.browser.find_element(By.CSS_SELECTOR, "#commands button[data-command=Exit]").click()
        question = self.wait_for(lambda: self.browser.switch_to.alert, what="Exit to ask first")
        self.assertEqual(question.text, "Send Exit to cam1? It stops the component.")
        question.dismiss()
        self.assertEqual(self.browser.find_element(By.ID, "command-result").text, "Init: OK")
        self.assertIsNone(self.components["cam1"].poll())

    def test_3_a_group_command_answers_one_line_per_component(self):
        self.show("#/")
        self.wait_for(lambda: self.cell("cam3", "state") == "NotReady", what="the fleet")
        for identity in ("cam1", "cam2", "cam3"):
            self.browser.find_element(By.CSS_SELECTOR, f"tr[data-identity={identity}] input.choose").click()
        self.browser.find_element(By.ID, "group-command").send_keys("Init")
        self.browser.find_element(By.ID, "group-send").click()
        lines = lambda: [line.text for line in self.browser.find_elements(By.CSS_SELECTOR, "#group-results li")]
        self.wait_for(lambda: len(lines()) == 3, what="the group's replies")
        self.assertEqual(lines()[1:], ["cam2: OK", "cam3: OK"])
        self.assertRegex(lines()[0], r"^cam1: Command 'Init' is not accepted in state 'Idle'")
        self.wait_for(lambda: [self.cell(identity, "state") for identity in ("cam1", "cam2", "cam3")] == ["Idle"] * 3,
                      what="the three components Idle")
        self.screenshot("group")

    def test_4_a_killed_component_is_shown_as_gone(self):
        self.show("#/")
        self.wait_for(lambda: self.cell("cam2", "liveness") == "live", what="cam2 live")
        self.components["cam2"].kill()
        self.wait_for(lambda: self.cell("cam2", "liveness") in ("left", "unreachable"), seconds=LEASE_SECONDS + 10,
                      what="cam2 gone")
        self.assertEqual(self.cell("cam1", "liveness"), "live")
        self.assertIn(self.browser.find_element(By.CSS_SELECTOR, "tr[data-identity=cam2]").get_attribute("class"),
                      ("left", "unreachable"))

    def active_states(self):
        return sorted(shape.get_attribute("data-state")
                      for shape in self.browser.find_elements(By.CSS_SELECTOR, "#chart g.active"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
