"""A component's state chart as a picture: its SCXML document turned into a Graphviz graph, laid out by
dot, and the SVG that dot draws cut down to plain shapes and text, so that whatever the component named
its states, the page receives no script, link or style of it."""
import asyncio
import itertools
from dataclasses import dataclass, field
from xml.etree import ElementTree

SCXML = "{http://www.w3.org/2005/07/scxml}"
SVG = "http://www.w3.org/2000/svg"
DOT_SECONDS = 20

# What a drawing of boxes, arrows and labels needs, and nothing that loads, links or runs.
SVG_ELEMENTS = {"svg", "g", "title", "text", "path", "polygon", "polyline", "ellipse", "circle", "line", "rect"}
SVG_ATTRIBUTES = {"id", "class", "width", "height", "viewBox", "transform", "points", "d", "cx", "cy", "rx", "ry",
                  "r", "x", "y", "x1", "y1", "x2", "y2", "fill", "fill-opacity", "stroke", "stroke-width",
                  "stroke-dasharray", "stroke-opacity", "text-anchor", "font-family", "font-size", "font-weight",
                  "font-style", "preserveAspectRatio"}


class ChartError(Exception):
    """The component's model cannot be drawn."""


@dataclass
class Chart:
    """The drawing, and for each state id its element in the drawing and its parent state (None at the
    top), so that the page can mark the active states and the states that hold them."""

    svg: str
    states: dict = field(default_factory=dict)


def _quoted(text):
    # dot reads backslash sequences such as \N inside quoted strings; a doubled backslash is a plain one.
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", " ") + '"'


def _event_label(transition):
    event = transition.get("event", "")
    label = event[len("events."):] if event.startswith("events.") else event
    guard = transition.get("cond", "")
    return f"{label} [{guard}]".strip() if guard else label


class _GraphWriter:
    """Writes the DOT text of one SCXML document: compound and parallel states as clusters, an anchor
    point in each for the arrows that leave or enter the whole state."""

    def __init__(self):
        self.lines = []
        self.states = {}
        self.node_of = {}
        self.cluster_of = {}
        self.transitions = []
        self.numbers = itertools.count()

    def state(self, element, parent, indent):
        state_id = element.get("id", "")
        number = next(self.numbers)
        children = [child for child in element if child.tag in (SCXML + "state", SCXML + "parallel",
                                                                 SCXML + "initial", SCXML + "final")]
        self.states[state_id] = {"element": f"zs{number}", "parent": parent}
        if children:
            dashed = element.tag == SCXML + "parallel"
            self.lines.append(f'{indent}subgraph cluster_{number} {{ id="zs{number}"; label={_quoted(state_id)}; '
                              f'style="rounded{",dashed" if dashed else ""}";')
            anchor = f"a{number}"
            self.lines.append(f'{indent}  {anchor} [shape=point, style=invis, width=0, height=0, label=""];')
            self.node_of[state_id] = anchor
            self.cluster_of[state_id] = f"cluster_{number}"
            self.children(element, state_id, indent + "  ")
            self.lines.append(f"{indent}}}")
        else:
            shape = ', shape=doublecircle' if element.tag == SCXML + "final" else ""
            self.lines.append(f'{indent}s{number} [id="zs{number}", label={_quoted(state_id)}{shape}];')
            self.node_of[state_id] = f"s{number}"
        self.collect_transitions(element, self.node_of[state_id], state_id)

    def initial(self, element, indent):
        node = f"i{next(self.numbers)}"
        self.lines.append(f'{indent}{node} [shape=point, width=0.12, fillcolor=black, label=""];')
        self.collect_transitions(element, node, None)

    def children(self, element, parent, indent):
        for child in element:
            if child.tag in (SCXML + "state", SCXML + "parallel", SCXML + "final"):
                self.state(child, parent, indent)
            elif child.tag == SCXML + "initial":
                self.initial(child, indent)

    def collect_transitions(self, element, node, state_id):
        for transition in element.findall(SCXML + "transition"):
            for target in transition.get("target", "").split():
                self.transitions.append((node, state_id, target, _event_label(transition)))

    def edges(self):
        for node, source, target, label in self.transitions:
            if target not in self.node_of:
                raise ChartError(f"a transition of the model leads to '{target}', which is no state of it")
            ends = [f"label={_quoted(label)}"]
            if source in self.cluster_of:
                ends.append(f"ltail={self.cluster_of[source]}")
            if target in self.cluster_of:
                ends.append(f"lhead={self.cluster_of[target]}")
            self.lines.append(f'  {node} -> {self.node_of[target]} [{", ".join(ends)}];')


def graph_of(document):
    """The DOT text of an SCXML document, and the states of the drawing (see Chart)."""
    try:
        root = ElementTree.fromstring(document.encode())
    except ElementTree.ParseError as error:
        raise ChartError(f"the component's model is no XML document: {error}") from None
    if root.tag != SCXML + "scxml":
        raise ChartError(f"the component's model is no SCXML document: its root element is {root.tag}")
    writer = _GraphWriter()
    writer.lines += ["digraph chart {",
                     '  graph [compound=true, fontname="sans-serif", fontsize=12, bgcolor="transparent", '
                     'nodesep=0.35, ranksep=0.45];',
                     '  node [shape=box, style="rounded,filled", fillcolor="white", fontname="sans-serif", '
                     'fontsize=11];',
                     '  edge [fontname="sans-serif", fontsize=9, color="#555555"];']
    writer.children(root, None, "  ")
    writer.edges()
    writer.lines.append("}")
    return "\n".join(writer.lines) + "\n", writer.states


def clean_svg(text):
    """The SVG with only the elements and attributes of SVG_ELEMENTS and SVG_ATTRIBUTES, comments and
    processing instructions gone."""
    root = ElementTree.fromstring(text.encode())

    def clean(element):
        for child in list(element):
            tag = child.tag.removeprefix("{" + SVG + "}") if isinstance(child.tag, str) else None
            if tag not in SVG_ELEMENTS:
                element.remove(child)
            else:
                clean(child)
        for name in list(element.attrib):
            if name not in SVG_ATTRIBUTES:
                del element.attrib[name]

    clean(root)
    ElementTree.register_namespace("", SVG)
    return ElementTree.tostring(root, encoding="unicode")


async def draw(document):
    """The Chart of an SCXML document, laid out by Graphviz's dot."""
    graph, states = graph_of(document)
    try:
        dot = await asyncio.create_subprocess_exec("dot", "-Tsvg", stdin=asyncio.subprocess.PIPE,
                                                   stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    except FileNotFoundError:
        raise ChartError("Graphviz's dot is not installed: install the Debian package graphviz") from None
    try:
        drawing, errors = await asyncio.wait_for(dot.communicate(graph.encode()), DOT_SECONDS)
    except asyncio.TimeoutError:
        dot.kill()
        await dot.wait()
        raise ChartError(f"dot did not lay the chart out within {DOT_SECONDS} s") from None
    if dot.returncode != 0:
        raise ChartError(f"dot could not lay the chart out: {errors.decode(errors='replace').strip()}")
    return Chart(clean_svg(drawing.decode()), states)
