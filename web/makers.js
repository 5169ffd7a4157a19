// Dialysis machine makers and their preset models, in the order the console offers them.
// The enrolment forms and the spreadsheet import use the same list to recognise a maker and
// to turn a model written by hand ("4008S_V10", "TQS88") into its preset name.
const MAKER_MODELS = [
  ["费森尤斯", ["4008S", "4008B", "4008A", "5008", "5008S", "multiFiltrate-PRO", "multiFiltrate-CLASSIC"]],
  ["东丽", ["TR-8000", "TQS-88"]],
  ["贝朗", ["710200R", "G9"]],
  ["威高", ["DBB-EXA", "DBB-EXA-ESS", "DBB-EXA-ESS-SA", "DBB-27C", "DBB-07", "DBB-06S"]],
  ["金宝(Gambro)", ["AK96", "AK98", "AK98V3", "AK200US", "artis"]],
  ["尼普洛", ["NCU-18"]],
  ["山外山", ["4000A", "4000", "6000A"]],
  ["妮可基新(Nikkiso)", []],
  ["JMS", ["GC-110N"]],
  ["宝莱特", ["D800H", "D800S"]],
  ["威力生", ["WLS"]],
  ["其他", []],
];
