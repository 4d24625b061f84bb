// A page at rest draws nothing. The periodic reads write their values back into the page every
// few seconds, mostly unchanged; the browser would lay out and paint again for each such write.
// So a write of a class, a "hidden" flag, an attribute or a text that the element already has
// does nothing here. (Only the text of an element that holds a single text node, or nothing, is
// compared; a frame's "src" is always set, as setting it loads the frame again.)
(() => {
  const unless = (proto, prop, same) => {
    const d = Object.getOwnPropertyDescriptor(proto, prop);
    Object.defineProperty(proto, prop, {
      ...d,
      set(v) {
        if (!same(this, v, d)) d.set.call(this, v);
      },
    });
  };
  unless(Element.prototype, "className", (el, v, d) => d.get.call(el) === String(v));
  unless(HTMLElement.prototype, "hidden", (el, v, d) => d.get.call(el) === Boolean(v));
  unless(Node.prototype, "textContent", (node, v) => {
    if (node.nodeType !== 1) return false;
    const text = v == null ? "" : String(v);
    const kids = node.childNodes;
    return kids.length === 0 ? text === "" : kids.length === 1 && kids[0].nodeType === 3 && kids[0].data === text;
  });
  const setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, value) {
    if (String(name).toLowerCase() === "src" || this.getAttribute(name) !== String(value)) setAttribute.call(this, name, value);
  };
})();

// While the page is not seen (a closed or hidden window, another tab) its decorative animations
// rest and its periodic reads wait; once it is seen again every read runs at once.
const markHidden = () => document.documentElement.toggleAttribute("data-hidden", document.hidden);
for (const r of READS) {
  const when = r.when;
  r.when = () => !document.hidden && when();
}
document.addEventListener("visibilitychange", () => {
  markHidden();
  if (!document.hidden) for (const r of READS) runRead(r);
});
markHidden();
