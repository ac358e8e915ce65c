// Local storage that may be missing or refuse: reads give null, writes are dropped.
export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Nowhere to keep it: the choice lasts for this page only.
  }
}
