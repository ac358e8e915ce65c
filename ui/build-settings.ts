// Settings the app build and the unit tests share.
export const site = process.env.VELNOR_BRAND_DOMAIN || 'velnor.example';
export const define = { __VELNOR_SITE__: JSON.stringify(site) };

