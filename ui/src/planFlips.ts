// Which plan cards the user flipped open or shut, kept in "velnor-plan-flips".
export function loadPlanFlips(): Set<number> {
  return new Set();
}
