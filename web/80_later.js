// Tabs whose pages are not built yet: each says so plainly instead of showing an empty page.

function laterTab(what) {
  return {
    every: 0,
    render: async function (sec) {
      replaceKids(sec, el("div", {className: "placeholder"},
        el("h3", {text: what}), el("p", {text: "稍后提供"})));
    },
  };
}

for (const [id, what] of [["dv", "我的设备"], ["pd", "待激活设备"], ["fl", "上报日志"], ["lg", "激活日志"], ["cfg", "上报配置"]]) {
  if (!tabDefs[id]) defineTab(id, laterTab(what));
}
