// Settings the app build and the unit tests share.
export const site = process.env.VELNOR_BRAND_DOMAIN || 'velnor.example';
export const define = { __VELNOR_SITE__: JSON.stringify(site) };

// Vitest 5 runs on Node 20.19+, but its reporter uses Map.groupBy (Node 21); supply it there.
export function supportNode20(): void {
  const map = Map as unknown as { groupBy?: unknown };
  if (map.groupBy) return;
  map.groupBy = <T, K>(items: Iterable<T>, key: (item: T, index: number) => K) => {
    const groups = new Map<K, T[]>();
    let i = 0;
    for (const item of items) {
      const k = key(item, i++);
      const group = groups.get(k);
      if (group) group.push(item);
      else groups.set(k, [item]);
    }
    return groups;
  };
}
